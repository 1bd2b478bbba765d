// The store of scaled colour bitmap font copies (bitmap_font_scale.h): it makes them away from the thread that
// asks, keeps them in memory while fonts use them, and keeps them in the user's cache folder between runs.
//
// Making a copy takes about a second of processor time, so no frame waits for one: a copy not at hand is made
// on the store's thread ("Quenlith emoji", niced below the UI so that a first start's frames keep their
// processor), and its blank stand-in, made in milliseconds, takes its place meanwhile; the fonts opened over a
// stand-in are swapped for the copy when the UI takes it in (fonts.cpp, `take_ready_bitmap_fonts`). The end of
// every build moves `bitmap_copies_finished` and the process-wide hand-over count (domain/base/handover.h),
// so the frame loop draws the pass that takes the copy in. The thread lives while the UI does: its teardown ends it
// (`end_bitmap_copy_builds`, which cancels a build under way), and the next copy lacked starts it again.
//
// The cache folder is $XDG_CACHE_HOME/quenlith/fonts (else ~/.cache/quenlith/fonts). A copy's file is named
// after the font file's name, size and time, the scale and the version of the file's layout, so that a changed
// font or another scale never matches; it holds the copy followed by a trailer: "Quenlith", the copy's length
// (64 bits), its CRC-32 and the layout version (32 bits each, little-endian). A file is read back only when all
// of these agree, so a file cut short or overwritten in the middle is found when it is opened, removed and made
// again. Files are written under a name of their own and renamed into place, so no reader sees half a copy, and
// mapped files are never changed in place. Reading one back marks it used (its time); after each build the
// folder is trimmed to its limit, least recently used first, with files of older versions and staging files
// left behind by ended runs removed.
//
// Bounds: in memory, the copies that open fonts use (one per size a font is open at: the three UI sizes, at the
// UI scale too, and the zoomed text sizes; each released when its last font closes), and after every request at
// most four others (16 MiB) kept for a quick return. On disk, 64 MiB: a copy at 20 points is about 5 MB, at 45
// points (30 points at 150 %) about 13 MB, so the copies of 100 % and 150 % (about 42 MB) fit together.
//
// Lock: `Store::lock` guards every field of the store and of its entries but the atomics; nothing slow runs
// under it except reading back a cache file (a map and a checksum over a few megabytes).
#include "ui/toolkit/bitmap_font_scale.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "domain/base/handover.h"
#include "domain/base/hash.h"
#include "domain/base/thread.h"

Font_Bytes::~Font_Bytes() {
    if (mapping) munmap(mapping, mapping_size);
}

struct Bitmap_Copy_Wait {
    std::string key;
    double scale = 0;
    std::string file;                            // its cache file; empty when there is no cache folder
    std::shared_ptr<const Font_Bytes> copy;      // once made or read back
    std::shared_ptr<const Font_Bytes> stand_in;  // while the copy is being made
    bool failed = false;                         // no copy can be made (a stand-in, if any, stays)
    uint64_t last_use = 0;                       // the store's use count when it was last asked for
};

namespace {

constexpr size_t default_idle_copies = 4;
constexpr uint64_t default_idle_bytes = 16ull << 20;
constexpr uint64_t default_disk_bytes = 64ull << 20;
constexpr uint32_t file_version = 3;
constexpr size_t trailer_size = 24;
// Below the UI, so that a first start's frames keep their processor, yet not so far that a busy machine starves
// the copies (at a nice value of 10 they were still not made after half a minute beside a parallel test suite).
constexpr int builder_nice = 5;

// ---- The cache folder --------------------------------------------------------------------------------

std::string cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::string(cache) + "/quenlith/fonts";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/quenlith/fonts";
    return {};
}

const char* copy_suffix() {
    static char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".v%u.ttf", file_version);
    return suffix;
}

// The cached copy's file: the source's name, size and modification time and the scale, so that a changed
// font or another scale never matches.
std::string cache_file(const std::string& path, double scale) {
    std::string folder = cache_folder();
    struct stat info {};
    if (folder.empty() || stat(path.c_str(), &info) != 0) return {};
    std::string name = std::filesystem::path(path).filename().string();
    char middle[80];
    std::snprintf(middle, sizeof middle, "-%lld-%lld-%ld", static_cast<long long>(info.st_size),
                  static_cast<long long>(info.st_mtime), std::lround(scale * 10000));
    return folder + "/" + name + middle + copy_suffix();
}

void put_le(std::string* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
uint64_t get_le(const unsigned char* at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; i--) value = (value << 8) | at[i];
    return value;
}

std::string trailer_of(std::span<const unsigned char> copy) {
    std::string trailer = "Quenlith";
    put_le(&trailer, copy.size(), 8);
    put_le(&trailer, crc32_of({reinterpret_cast<const char*>(copy.data()), copy.size()}), 4);
    put_le(&trailer, file_version, 4);
    return trailer;
}

// Whether a cache file of `size` bytes holds a sound copy: its trailer agrees with the bytes before it (their
// length, their checksum, the version) and those start with a font's table directory. Anything else is a
// damaged file: cut short, overwritten, or of another layout. Read through the descriptor, so that the pages of
// the mapping made afterwards stay unread until their glyphs are drawn.
bool sound_copy_file(int descriptor, uint64_t size) {
    if (size < trailer_size + 12) return false;
    uint64_t length = size - trailer_size;
    unsigned char trailer[trailer_size];
    if (pread(descriptor, trailer, trailer_size, static_cast<off_t>(length)) != static_cast<ssize_t>(trailer_size))
        return false;
    if (std::memcmp(trailer, "Quenlith", 8) != 0 || get_le(trailer + 8, 8) != length ||
        get_le(trailer + 20, 4) != file_version)
        return false;
    // A small buffer used over and over: one of a megabyte would be fresh memory (a page fault every 4 KB) on
    // every check, at start-up for each copy the fonts open.
    char buffer[64 << 10];
    uint32_t crc = 0;
    for (uint64_t at = 0; at < length;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - at));
        ssize_t got = pread(descriptor, buffer, want, static_cast<off_t>(at));
        if (got <= 0) return false;
        if (at == 0 && (got < 4 || std::memcmp(buffer, "\0\1\0\0", 4) != 0)) return false;
        crc = crc32_of(std::string_view(buffer, static_cast<size_t>(got)), crc);
        at += static_cast<uint64_t>(got);
    }
    return crc == get_le(trailer + 16, 4);
}

// A cache file read back, mapped: fonts read a glyph's page only when the glyph is drawn. Null when there is
// none; a damaged file is removed, so that the copy is made again.
std::shared_ptr<const Font_Bytes> read_cached_copy(const std::string& file) {
    if (file.empty()) return nullptr;
    int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    struct stat info {};
    bool regular = fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode);
    bool sound = regular && sound_copy_file(descriptor, static_cast<uint64_t>(info.st_size));
    void* address = MAP_FAILED;
    if (sound) address = mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0);
    close(descriptor);
    if (regular && !sound) unlink(file.c_str());
    if (address == MAP_FAILED) return nullptr;
    auto bytes = std::make_shared<Font_Bytes>();
    bytes->mapping = address;
    bytes->mapping_size = static_cast<size_t>(info.st_size);
    bytes->bytes = {static_cast<const unsigned char*>(address), bytes->mapping_size - trailer_size};
    utimensat(AT_FDCWD, file.c_str(), nullptr, 0);  // used now: the folder's trim keeps it longest
    return bytes;
}

// Written to a file of its own and renamed into place. False when it could not be stored.
bool store_cached_copy(const std::string& file, const std::string& copy) {
    if (file.empty()) return false;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
    std::string staging = file + "." + std::to_string(getpid()) + ".tmp";
    std::string trailer = trailer_of({reinterpret_cast<const unsigned char*>(copy.data()), copy.size()});
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out.write(copy.data(), static_cast<std::streamsize>(copy.size()));
        out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
        out.close();
        if (!out) {
            std::filesystem::remove(staging, error);
            return false;
        }
    }
    std::filesystem::rename(staging, file, error);
    if (error) std::filesystem::remove(staging, error);
    return !error;
}

// Trims the folder to `limit` bytes of copies, keeping the most recently used (and always those in `keep`);
// removes files of other versions, and staging files older than ten minutes (their writer has ended).
void trim_cache_folder(const std::string& folder, uint64_t limit, const std::vector<std::string>& keep) {
    struct Copy_File {
        std::filesystem::path path;
        uint64_t size = 0;
        std::filesystem::file_time_type used;
    };
    std::vector<Copy_File> copies;
    std::error_code error;
    auto now = std::filesystem::file_time_type::clock::now();
    std::string suffix = copy_suffix();
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored)) continue;
        std::string name = it->path().filename().string();
        auto time = it->last_write_time(ignored);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
            if (now - time > std::chrono::minutes(10)) std::filesystem::remove(it->path(), ignored);
        } else if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            copies.push_back(Copy_File{it->path(), it->file_size(ignored), time});
        } else {
            std::filesystem::remove(it->path(), ignored);
        }
    }
    std::sort(copies.begin(), copies.end(), [](const Copy_File& a, const Copy_File& b) { return a.used > b.used; });
    uint64_t total = 0;
    for (const Copy_File& copy : copies) {
        bool kept = std::find(keep.begin(), keep.end(), copy.path.string()) != keep.end();
        if (kept || total + copy.size <= limit) {
            total += copy.size;
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove(copy.path, ignored);
    }
}

// ---- The store ---------------------------------------------------------------------------------------

struct Build_Job {
    std::span<const unsigned char> font;
    std::vector<std::shared_ptr<Bitmap_Copy_Wait>> entries;  // one per scale, all of one font
};

struct Store {
    std::mutex lock;
    std::condition_variable wake;  // the builder: work, or the end
    std::condition_variable idle;  // waiters: nothing queued or being made
    std::map<std::pair<std::string, long>, std::shared_ptr<Bitmap_Copy_Wait>> entries;
    std::deque<Build_Job> queue;
    bool building = false;
    bool held = false;
    bool stopping = false;         // the builder is being ended: it takes no more work, and none starts
    std::atomic<bool> cancel{false};
    std::thread builder;
    std::mutex ending;             // one end of the builder at a time; taken before `lock`
    std::atomic<uint64_t> finished{0};
    uint64_t builds = 0;
    uint64_t uses = 0;
    Bitmap_Copy_Limits limits;

    ~Store() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
            cancel = true;
        }
        wake.notify_all();
        if (builder.joinable()) builder.join();
    }
};

Store& store() {
    static Store instance;
    return instance;
}

size_t idle_copies_limit(const Store& s) { return s.limits.idle_copies ? s.limits.idle_copies : default_idle_copies; }
uint64_t idle_bytes_limit(const Store& s) { return s.limits.idle_bytes ? s.limits.idle_bytes : default_idle_bytes; }
uint64_t disk_bytes_limit(const Store& s) { return s.limits.disk_bytes ? s.limits.disk_bytes : default_disk_bytes; }

// An entry no font and no build holds: only the store's map refers to it and to its bytes.
bool entry_idle(const std::shared_ptr<Bitmap_Copy_Wait>& entry) {
    return entry.use_count() == 1 && (!entry->copy || entry->copy.use_count() == 1) &&
           (!entry->stand_in || entry->stand_in.use_count() == 1);
}

// Drops the idle copies beyond the limits, least recently asked for first, and the stand-ins of copies that could
// not be made once no font uses them (a later request tries again).
void trim_memory_locked(Store* s) {
    std::vector<std::map<std::pair<std::string, long>, std::shared_ptr<Bitmap_Copy_Wait>>::iterator> idle;
    for (auto it = s->entries.begin(); it != s->entries.end();) {
        if (!entry_idle(it->second)) {
            ++it;
        } else if (it->second->copy) {
            idle.push_back(it++);
        } else if (it->second->stand_in) {
            it = s->entries.erase(it);
        } else {
            ++it;
        }
    }
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a->second->last_use > b->second->last_use; });
    size_t kept = 0;
    uint64_t bytes = 0;
    for (const auto& it : idle) {
        uint64_t size = it->second->copy->bytes.size();
        if (kept < idle_copies_limit(*s) && bytes + size <= idle_bytes_limit(*s)) {
            kept++;
            bytes += size;
            continue;
        }
        s->entries.erase(it);
    }
}

std::shared_ptr<const Font_Bytes> owned_bytes(std::string bytes) {
    auto out = std::make_shared<Font_Bytes>();
    out->owned = std::move(bytes);
    out->bytes = {reinterpret_cast<const unsigned char*>(out->owned.data()), out->owned.size()};
    return out;
}

// The builder's lower priority: Linux keeps a nice value per thread, and the threads a build starts inherit it.
void lower_own_priority() {
    auto thread_id = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, thread_id, builder_nice);
}

void run_builder(Store* s) {
    lower_own_priority();
    std::unique_lock<std::mutex> guard(s->lock);
    for (;;) {
        s->wake.wait(guard, [&] { return s->stopping || (!s->held && !s->queue.empty()); });
        if (s->stopping) return;
        // Every scale queued for the first job's font, in one pass over its images.
        Build_Job job = std::move(s->queue.front());
        s->queue.pop_front();
        for (auto it = s->queue.begin(); it != s->queue.end();) {
            if (it->font.data() == job.font.data() && it->entries.front()->key == job.entries.front()->key) {
                job.entries.insert(job.entries.end(), it->entries.begin(), it->entries.end());
                it = s->queue.erase(it);
            } else {
                ++it;
            }
        }
        s->building = true;
        s->builds++;
        std::string folder = cache_folder();
        guard.unlock();

        std::vector<double> scales;
        for (const auto& entry : job.entries) scales.push_back(entry->scale);
        std::vector<std::optional<std::string>> made = build_scaled_bitmap_fonts(job.font, scales, &s->cancel);
        std::vector<std::shared_ptr<const Font_Bytes>> copies(made.size());
        std::vector<std::string> stored;
        for (size_t i = 0; i < made.size(); i++) {
            if (!made[i]) continue;
            // Stored, the copy is used as the mapped file (pages the kernel may drop and read again) rather than
            // kept in memory.
            if (store_cached_copy(job.entries[i]->file, *made[i])) {
                stored.push_back(job.entries[i]->file);
                copies[i] = read_cached_copy(job.entries[i]->file);
            }
            if (!copies[i]) copies[i] = owned_bytes(std::move(*made[i]));
        }
        if (!stored.empty() && !folder.empty()) trim_cache_folder(folder, disk_bytes_limit(*s), stored);

        guard.lock();
        // A cancelled build says nothing of its copies: its entries are left to `end_bitmap_copy_builds`, which forgets
        // them.
        bool cancelled = s->cancel.load();
        for (size_t i = 0; i < job.entries.size(); i++) {
            Bitmap_Copy_Wait& entry = *job.entries[i];
            if (copies[i]) {
                entry.copy = copies[i];
                entry.stand_in.reset();
            } else if (!cancelled) {
                entry.failed = true;
            }
        }
        s->building = false;
        job.entries.clear();
        trim_memory_locked(s);
        s->finished.fetch_add(1, std::memory_order_acq_rel);
        thread_handover_note();  // after the copies are in place: the frame loop's next pass takes them in
        s->idle.notify_all();
    }
}

void start_builder_locked(Store* s) {
    if (s->stopping || s->builder.joinable()) return;
    s->builder = start_named_thread("Quenlith emoji", [s] { run_builder(s); });
}

}  // namespace

std::vector<Bitmap_Copy> scaled_bitmap_fonts(const std::string& key, std::span<const unsigned char> font,
                                             std::span<const double> scales) {
    std::vector<Bitmap_Copy> out(scales.size());
    if (font.size() < 12) return out;
    Store* s = &store();
    std::lock_guard<std::mutex> guard(s->lock);
    std::vector<std::shared_ptr<Bitmap_Copy_Wait>> entries(scales.size()), missing;
    for (size_t i = 0; i < scales.size(); i++) {
        double scale = scales[i];
        if (!(scale > 0 && scale < 1)) continue;
        auto slot = std::make_pair(key, std::lround(scale * 10000));
        std::shared_ptr<Bitmap_Copy_Wait>& entry = s->entries[slot];
        if (!entry) {
            entry = std::make_shared<Bitmap_Copy_Wait>();
            entry->key = key;
            entry->scale = scale;
            entry->file = cache_file(key, scale);
            entry->copy = read_cached_copy(entry->file);
            if (!entry->copy) missing.push_back(entry);
        }
        entry->last_use = ++s->uses;
        entries[i] = entry;
    }
    if (!missing.empty()) {
        std::vector<double> missing_scales;
        for (const auto& entry : missing) missing_scales.push_back(entry->scale);
        std::vector<std::optional<std::string>> blanks = build_blank_bitmap_fonts(font, missing_scales);
        Build_Job job{font, {}};
        for (size_t i = 0; i < missing.size(); i++) {
            // A font of another kind has no stand-in and no copy: its entry says so from now on.
            if (!blanks[i]) {
                missing[i]->failed = true;
                continue;
            }
            missing[i]->stand_in = owned_bytes(std::move(*blanks[i]));
            job.entries.push_back(missing[i]);
        }
        if (!job.entries.empty()) {
            s->queue.push_back(std::move(job));
            start_builder_locked(s);
            s->wake.notify_one();
        }
    }
    for (size_t i = 0; i < scales.size(); i++) {
        const std::shared_ptr<Bitmap_Copy_Wait>& entry = entries[i];
        if (!entry) continue;
        if (entry->copy) out[i].font = entry->copy;
        else if (entry->stand_in) out[i] = Bitmap_Copy{entry->stand_in, entry};
    }
    trim_memory_locked(s);
    return out;
}

std::shared_ptr<const Font_Bytes> bitmap_copy_made(const Bitmap_Copy_Wait& wait) {
    std::lock_guard<std::mutex> guard(store().lock);
    return wait.copy;
}

uint64_t bitmap_copies_finished() { return store().finished.load(std::memory_order_acquire); }

Bitmap_Copy_Limits set_bitmap_copy_limits(const Bitmap_Copy_Limits& limits) {
    Store* s = &store();
    std::lock_guard<std::mutex> guard(s->lock);
    Bitmap_Copy_Limits before = s->limits;
    s->limits = limits;
    trim_memory_locked(s);
    return before;
}

Bitmap_Copy_Counts bitmap_copy_counts() {
    Store* s = &store();
    std::lock_guard<std::mutex> guard(s->lock);
    Bitmap_Copy_Counts counts;
    for (const auto& [slot, entry] : s->entries) {
        if (!entry->copy) continue;
        counts.copies++;
        if (entry_idle(entry)) {
            counts.idle_copies++;
            counts.idle_bytes += entry->copy->bytes.size();
        }
    }
    counts.builds = s->builds;
    return counts;
}

void end_bitmap_copy_builds() {
    Store* s = &store();
    std::lock_guard<std::mutex> one_at_a_time(s->ending);
    std::thread builder;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        builder = std::move(s->builder);
        s->stopping = true;
        s->cancel = true;
        s->queue.clear();
    }
    s->wake.notify_all();
    if (builder.joinable()) builder.join();  // its build's own threads are joined before it returns
    std::lock_guard<std::mutex> guard(s->lock);
    // What requests queued meanwhile goes too: no builder takes it.
    s->queue.clear();
    for (auto it = s->entries.begin(); it != s->entries.end();) {
        if (!it->second->copy && it->second->stand_in) {
            it->second->failed = true;  // for a font that still holds it: its copy comes no more
            it = s->entries.erase(it);
        } else {
            ++it;
        }
    }
    s->building = false;
    s->stopping = false;
    s->cancel = false;
    s->idle.notify_all();
}

void hold_bitmap_copy_builds(bool held) {
    Store* s = &store();
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->held = held;
    }
    s->wake.notify_all();
    s->idle.notify_all();
}

bool wait_for_bitmap_copies(int timeout_ms) {
    Store* s = &store();
    std::unique_lock<std::mutex> guard(s->lock);
    // Held builds never start: what is queued then is not waited for.
    s->idle.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                     [&] { return !s->building && (s->queue.empty() || s->held); });
    return s->queue.empty() && !s->building;
}

void forget_idle_bitmap_copies() {
    Store* s = &store();
    std::lock_guard<std::mutex> guard(s->lock);
    for (auto it = s->entries.begin(); it != s->entries.end();) {
        if (entry_idle(it->second)) it = s->entries.erase(it);
        else ++it;
    }
}
