/*
 * Starts the worker in a forked child whose standard streams are files in a temporary directory,
 * and collects its exit code and both outputs once it has ended. Other functions build what the
 * worker reads: a frame is painted with text, converted to BGRA and packed behind a one-line JSON
 * header. The drawing functions start SDL3_ttf on first use and report their own failures to the
 * running test, so callers only need to check the returned flag.
 */
#include "worker_support.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL3/SDL.h>
#include <SDL3_ttf/SDL_ttf.h>
#include <gtest/gtest.h>

#include "domain/base/utf8.h"
#include "support/temp_dir.h"

std::string models_dir() {
    return QUENLITH_OCR_MODELS_DIR;
}

std::string latin_font_path() {
    return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
}

std::string latin_serif_font_path() {
    return "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
}

// open_font compares a line's path with this exact string to decide whether to search for a face
// by name, so a collection under another path opens at its default face.
std::string chinese_font_path() {
    return "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
}

// Skips `index` line feeds, then cuts up to the next one or the end of the text. For "a\nb\n",
// index 1 gives "b", while 2 and 3 both give an empty string: a missing line looks the same as an
// empty one.
std::string lines_of(const std::string& text, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; i++) {
        size_t newline = text.find('\n', start);
        if (newline == std::string::npos) return {};
        start = newline + 1;
    }
    size_t end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Files rather than pipes carry the streams, so the parent can simply wait: a child filling a pipe
// that nobody reads would block, and the wait with it.
Worker_Run run_worker(const std::vector<std::string>& arguments, const std::string& input,
                      const std::vector<std::pair<std::string, std::string>>& environment, bool output_closed) {
    Temp_Dir dir;
    std::string input_path = dir.file("input");
    std::string output_path = dir.file("output");
    std::string error_path = dir.file("error");
    write_file_bytes(input_path, input);

    std::vector<std::string> argv_strings{QUENLITH_OCR_WORKER_PATH};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer to the buffers inside argv_strings, which must not change from here until
    // execv. The list has to end with a null pointer.
    for (std::string& argument : argv_strings) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int broken[2] = {-1, -1};
    if (output_closed && pipe(broken) != 0) ADD_FAILURE() << "pipe failed";
    Worker_Run run;
    pid_t child = fork();
    if (child == 0) {
        int in = open(input_path.c_str(), O_RDONLY);
        int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and the buffered output that the child copied from the
        // test process. The code 127 stands both for a failed setup and for a failed execv.
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        // With `output_closed` the output file is still created but nothing is written to it, so
        // standard_output comes back empty.
        dup2(output_closed ? broken[1] : out, 1);
        dup2(err, 2);
        // The child inherited its own copy of the reading end. While that stays open the pipe has
        // a reader, and the worker's writes would succeed.
        if (output_closed) close(broken[0]);
        // Set before the caller's changes so that `environment` can override them. This runs in
        // the child, so the test process keeps its own environment.
        setenv("QUENLITH_OCR_THREADS", "2", 1);
        unsetenv("QUENLITH_OCR_PROVIDER");
        for (const auto& [name, value] : environment) {
            if (value.empty()) unsetenv(name.c_str());
            else setenv(name.c_str(), value.c_str(), 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (output_closed) {
        close(broken[0]);   // before the worker writes anything: every write of it fails
        close(broken[1]);
    }
    // Checked after both pipe ends are closed, so a failed fork leaves none open. The result then
    // keeps exit code -1 and empty outputs.
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return run;
    }
    int status = 0;
    // A wait interrupted by a signal returns -1 and is simply repeated.
    while (waitpid(child, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    run.standard_output = read_file_bytes(output_path);
    run.standard_error = read_file_bytes(error_path);
    return run;
}

// `byte_length` is taken as given, so a test can announce a size that disagrees with the
// dimensions. Languages are inserted without escaping and must not contain quotes or backslashes.
// Id 7, 2 by 1 pixels, 8 bytes and "en" give
// {"id":7,"width":2,"height":1,"byteLength":8,"languages":["en"]} and a line feed.
std::string worker_request_header(uint64_t id, int width, int height, uint64_t byte_length,
                                  const std::vector<std::string>& languages) {
    std::string header = "{\"id\":" + std::to_string(id) + ",\"width\":" + std::to_string(width) +
                         ",\"height\":" + std::to_string(height) + ",\"byteLength\":" +
                         std::to_string(byte_length) + ",\"languages\":[";
    for (size_t i = 0; i < languages.size(); i++) {
        if (i > 0) header += ',';
        header += '"' + languages[i] + '"';
    }
    return header + "]}\n";
}

std::string worker_request(uint64_t id, const cv::Mat& bgra, const std::vector<std::string>& languages) {
    uint64_t bytes = static_cast<uint64_t>(bgra.cols) * static_cast<uint64_t>(bgra.rows) * 4;
    std::string request = worker_request_header(id, bgra.cols, bgra.rows, bytes, languages);
    // The rows of a view into a larger image have gaps between them. Cloning closes the gaps;
    // otherwise the single append below would copy bytes from outside the frame.
    cv::Mat packed = bgra.isContinuous() ? bgra : bgra.clone();
    request.append(reinterpret_cast<const char*>(packed.data), static_cast<size_t>(bytes));
    return request;
}

cv::Mat to_bgra(const cv::Mat& bgr) {
    cv::Mat bgra(bgr.rows, bgr.cols, CV_8UC4);
    int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&bgr, 1, &bgra, 1, from_to, 3);
    // A varying alpha shows that the worker ignores it.
    for (int y = 0; y < bgra.rows; y++) {
        // The sum wraps at 256: x = 40, y = 3 gives 283, stored as 27.
        for (int x = 0; x < bgra.cols; x++) bgra.at<cv::Vec4b>(y, x)[3] = static_cast<uint8_t>(x * 7 + y);
    }
    return bgra;
}

// Needs SDL3_ttf to be initialised, and the caller closes the font. In the collection the first
// face whose family name contains `cjk_face` wins. A face that cannot be opened ends the search
// with null, so the default face at the end is reached only when ten faces open and none matches.
static TTF_Font* open_font(const Text_Line& line) {
    if (line.font_path != chinese_font_path()) return TTF_OpenFont(line.font_path.c_str(), line.point_size);
    // Pick the face of the collection named by the line (simplified Chinese unless it says otherwise).
    for (int face = 0; face < 10; face++) {
        SDL_PropertiesID props = SDL_CreateProperties();
        SDL_SetStringProperty(props, TTF_PROP_FONT_CREATE_FILENAME_STRING, line.font_path.c_str());
        SDL_SetNumberProperty(props, TTF_PROP_FONT_CREATE_FACE_NUMBER, face);
        SDL_SetFloatProperty(props, TTF_PROP_FONT_CREATE_SIZE_FLOAT, line.point_size);
        TTF_Font* font = TTF_OpenFontWithProperties(props);
        SDL_DestroyProperties(props);
        if (!font) return nullptr;
        const char* family = TTF_GetFontFamilyName(font);
        if (family && std::strstr(family, line.cjk_face.c_str())) return font;
        TTF_CloseFont(font);
    }
    return TTF_OpenFont(line.font_path.c_str(), line.point_size);
}

// Draws a rendered surface's coverage as black ink over `bgr` with its top-left corner at (left, top).
static void draw_coverage(cv::Mat& bgr, const SDL_Surface* surface, int left, int top) {
    for (int y = 0; y < surface->h; y++) {
        // Rows are `pitch` bytes apart, which can be more than four bytes per pixel times the
        // width.
        const uint8_t* row = static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < surface->w; x++) {
            int fx = left + x;
            int fy = top + y;
            uint8_t alpha = row[x * 4 + 3];
            if (fx < 0 || fy < 0 || fx >= bgr.cols || fy >= bgr.rows || alpha == 0) continue;
            uint8_t value = static_cast<uint8_t>(255 - alpha);
            cv::Vec3b& pixel = bgr.at<cv::Vec3b>(fy, fx);
            // Keeping the darker value stops a glyph's soft edge from lightening ink already
            // there: coverage 200 gives 55, which leaves a pixel of 10 unchanged.
            pixel = cv::Vec3b(std::min(pixel[0], value), std::min(pixel[1], value), std::min(pixel[2], value));
        }
    }
}

bool draw_letter_spaced_line(cv::Mat& bgr, const Text_Line& line, float letter_spacing, std::vector<float>* centres) {
    if (!TTF_WasInit() && !TTF_Init()) {
        ADD_FAILURE() << "TTF_Init: " << SDL_GetError();
        return false;
    }
    centres->clear();
    TTF_Font* font = open_font(line);
    if (!font) {
        ADD_FAILURE() << "font " << line.font_path << ": " << SDL_GetError();
        return false;
    }
    // The pen stays fractional and is rounded only for drawing, so errors do not add up. From 0
    // with an advance of 15 and a spacing of 2.8 it reaches 17.8, 35.6 and 53.4, drawn at 18, 36
    // and 53.
    float pen = static_cast<float>(line.origin.x);
    size_t at = 0;
    bool ok = true;
    while (at < line.text.size() && ok) {
        char32_t code_point = 0;
        size_t length = utf8_decode(line.text, at, &code_point);
        std::string character = line.text.substr(at, length);
        at += length;
        int advance = 0, height = 0;
        ok = TTF_GetStringSize(font, character.c_str(), 0, &advance, &height);
        // A space draws nothing and gets no centre, but still moves the pen below.
        if (ok && character != " ") {
            SDL_Surface* rendered = TTF_RenderText_Blended(font, character.c_str(), 0, SDL_Color{0, 0, 0, 255});
            SDL_Surface* surface = rendered ? SDL_ConvertSurface(rendered, SDL_PIXELFORMAT_BGRA32) : nullptr;
            SDL_DestroySurface(rendered);
            ok = surface != nullptr;
            if (ok) draw_coverage(bgr, surface, static_cast<int>(std::lround(pen)), line.origin.y);
            SDL_DestroySurface(surface);
            // Built on the rounded pen, because that is where the glyph was drawn: pen 17.8 and
            // advance 15 give 25.5.
            centres->push_back(std::round(pen) + static_cast<float>(advance) / 2);
        }
        pen += static_cast<float>(advance) + letter_spacing * line.point_size;
    }
    TTF_CloseFont(font);
    if (!ok) ADD_FAILURE() << "render: " << SDL_GetError();
    return ok;
}

// Paints the lines in order and adds one box per line; `ink_boxes` may be null. A failure returns
// at once, leaving the earlier lines painted and their boxes in the list.
bool draw_text_lines(cv::Mat& bgr, const std::vector<Text_Line>& lines, std::vector<cv::Rect>* ink_boxes) {
    if (!TTF_WasInit() && !TTF_Init()) {
        ADD_FAILURE() << "TTF_Init: " << SDL_GetError();
        return false;
    }
    if (ink_boxes) ink_boxes->clear();
    for (const Text_Line& line : lines) {
        TTF_Font* font = open_font(line);
        if (!font) {
            ADD_FAILURE() << "font " << line.font_path << ": " << SDL_GetError();
            return false;
        }
        SDL_Surface* rendered = TTF_RenderText_Blended(font, line.text.c_str(), 0, SDL_Color{0, 0, 0, 255});
        TTF_CloseFont(font);
        SDL_Surface* surface = rendered ? SDL_ConvertSurface(rendered, SDL_PIXELFORMAT_BGRA32) : nullptr;
        SDL_DestroySurface(rendered);
        if (!surface) {
            ADD_FAILURE() << "render: " << SDL_GetError();
            return false;
        }
        int min_x = INT32_MAX, min_y = INT32_MAX, max_x = -1, max_y = -1;
        for (int y = 0; y < surface->h; y++) {
            const uint8_t* row = static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch;
            for (int x = 0; x < surface->w; x++) {
                int fx = line.origin.x + x;
                int fy = line.origin.y + y;
                uint8_t alpha = row[x * 4 + 3];
                if (fx < 0 || fy < 0 || fx >= bgr.cols || fy >= bgr.rows || alpha == 0) continue;
                uint8_t value = static_cast<uint8_t>(255 - alpha);
                cv::Vec3b& pixel = bgr.at<cv::Vec3b>(fy, fx);
                pixel = cv::Vec3b(std::min(pixel[0], value), std::min(pixel[1], value), std::min(pixel[2], value));
                // Faint edge pixels darken the image but do not widen the box, which covers only
                // visible ink with coverage above 64.
                if (alpha > 64) {
                    min_x = std::min(min_x, fx);
                    min_y = std::min(min_y, fy);
                    max_x = std::max(max_x, fx);
                    max_y = std::max(max_y, fy);
                }
            }
        }
        SDL_DestroySurface(surface);
        // The maxima are inclusive, hence the added 1: ink in columns 10 to 14 is 5 wide.
        if (ink_boxes) ink_boxes->push_back(cv::Rect(min_x, min_y, max_x - min_x + 1, max_y - min_y + 1));
    }
    return true;
}
