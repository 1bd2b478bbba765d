// The request line, the response line and the WAV check: in-process, and as a table of real worker
// processes (on the scripted layer, so that valid requests finish at once).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "speech_worker/speech_worker.h"
#include "worker_checks.h"
#include "worker_process.h"

namespace {

// Returns the line the reader hands back, or an empty string when it throws. The failure text is
// assigned only on a throw, so a caller that reuses the same variable has to clear it between
// calls.
std::string read_line_from(const std::string& bytes, std::string* failure) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Small enough for the pipe buffer: written whole before reading.
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // With the write end closed, the reader meets end of file after the last byte. Left open, an
    // input without a line feed would block the read forever.
    close(fds[1]);
    std::string line;
    try {
        line = read_request_line(fds[0]);
    } catch (const std::runtime_error& error) {
        *failure = error.what();
    }
    close(fds[0]);
    return line;
}

}  // namespace

TEST(SpeechProtocol, ReadsOneLineByteByByte) {
    std::string failure;
    EXPECT_EQ(read_line_from("{\"a\":1}\nrest", &failure), "{\"a\":1}");
    EXPECT_EQ(failure, "");
    read_line_from("{\"a\":1}", &failure);
    EXPECT_EQ(failure, "incomplete_request");
    // Without this the text from the previous call would still be there, and the next check could
    // pass even if nothing was thrown.
    failure.clear();
    read_line_from("", &failure);
    EXPECT_EQ(failure, "incomplete_request");
    failure.clear();
    EXPECT_EQ(read_line_from("a\r\n", &failure), "a\r");   // the CR stays: JSON white space
}

TEST(SpeechProtocol, Base64) {
    // Lengths 0 to 6 go through each padding form. The last entry passes its length because it
    // holds a NUL byte; FF FE 00 splits into the six-bit values 63, 63, 56, 0, which gives "//4A"
    // and so covers the slash too.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text);
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    // Every byte value goes through both directions, so a sign or NUL mistake in either one shows
    // up here.
    std::vector<uint8_t> round = base64_decode(base64_encode(all));
    EXPECT_EQ(std::string(round.begin(), round.end()), all);
}

TEST(SpeechProtocol, ParsesAndValidatesRequests) {
    uint64_t id = 0;
    Speech_Request request = parse_speech_request(speech_request("Hi").dump(), &id);
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(request.text, "Hi");
    EXPECT_EQ(request.region, "westeurope");

    // Tells how far parsing got by what is left in the id. "7" means the throw came before the id
    // was stored, "42" means the id was stored and a later check failed, and "accepted" means
    // nothing was thrown.
    auto refused = [](const std::string& line) {
        uint64_t seen = 7;
        try {
            parse_speech_request(line, &seen);
        } catch (...) {
            return std::to_string(seen);
        }
        return std::string("accepted");
    };
    nlohmann::json r = speech_request("Hi");
    // Works on a copy of the valid request, so each case differs from it in one field and a
    // refusal can be put down to that field.
    auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json copy = r;
        copy[key] = std::move(value);
        return copy.dump();
    };
    auto without = [&](const char* key) {
        nlohmann::json copy = r;
        copy.erase(key);
        return copy.dump();
    };
    EXPECT_EQ(refused("not json"), "7");
    EXPECT_EQ(refused("[1]"), "7");
    EXPECT_EQ(refused(r.dump() + " x"), "7");
    EXPECT_EQ(refused("/*c*/" + r.dump()), "7");
    EXPECT_EQ(refused(without("id")), "7");
    EXPECT_EQ(refused(with("id", -1)), "7");
    EXPECT_EQ(refused(with("id", 1.5)), "7");
    // Zero is stored before it is refused, unlike -1 and 1.5, which leave the caller's value
    // alone.
    EXPECT_EQ(refused(with("id", 0)), "0");
    // Each of these is checked after the id, so even a request without its schema version can be
    // answered under its own id.
    for (const char* key : {"key", "region", "text", "voice", "locale", "rate_percent", "schema_version"})
        EXPECT_EQ(refused(without(key)), "42") << key;
    EXPECT_EQ(refused(with("schema_version", 2)), "42");
    // The JSON library keeps 1.0 as a floating-point number, also after writing and parsing, so a
    // whole value is not enough: the type must be integer.
    EXPECT_EQ(refused(with("rate_percent", 1.0)), "42");
    EXPECT_EQ(refused(with("rate_percent", "5")), "42");
    EXPECT_EQ(refused(with("endpoint", 5)), "42");
    EXPECT_EQ(refused(with("key", "")), "42");
    // Both sides of the key limit: 2560 characters pass and 2561 do not.
    EXPECT_EQ(refused(with("key", std::string(2561, 'k'))), "42");
    EXPECT_EQ(refused(with("key", std::string(2560, 'k'))), "accepted");
    EXPECT_EQ(refused(with("voice", "")), "42");
    EXPECT_EQ(refused(with("locale", "")), "42");
    EXPECT_EQ(refused(with("text", "")), "42");
    EXPECT_EQ(refused(with("region", "")), "42");
    nlohmann::json endpoint_only = r;
    // An empty region is refused on its own above but passes once an endpoint is given. The field
    // itself must still be present, as the erase below shows.
    endpoint_only["region"] = "";
    endpoint_only["endpoint"] = "https://speech.invalid/";
    EXPECT_EQ(refused(endpoint_only.dump()), "accepted");
    endpoint_only.erase("region");
    EXPECT_EQ(refused(endpoint_only.dump()), "42");
    EXPECT_EQ(refused(with("unknown", 1)), "accepted");
}

TEST(SpeechProtocol, WavCheck) {
    // Builds a mono 16-bit PCM file with a 44-byte header: 12 bytes of RIFF header, 24 of format
    // chunk and 8 of data header. The RIFF size is left as four dots, so the accepted cases also
    // show that the check does not depend on it.
    auto wav = [](uint32_t rate, uint32_t byte_rate, std::string data, std::string extra = "") {
        std::string bytes = "RIFF....WAVE";
        auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) bytes += static_cast<char>(v >> (8 * i)); };
        auto u16 = [&](uint16_t v) { bytes += static_cast<char>(v); bytes += static_cast<char>(v >> 8); };
        bytes += "fmt ";
        // Format chunk in its fixed order: chunk size, PCM tag, channels, sample rate, byte rate,
        // block size, bits per sample. Two bytes per block at 24000 samples per second make the
        // 48000 byte rate.
        u32(16); u16(1); u16(1); u32(rate); u32(byte_rate); u16(2); u16(16);
        bytes += "data";
        u32(static_cast<uint32_t>(data.size()));
        bytes += data;
        // RIFF chunks start on even positions; the pad byte is not counted in the chunk size
        // written above.
        if (data.size() % 2) bytes += '\0';
        return bytes + extra;
    };
    // Duration is data bytes over byte rate: 48000 / 48000 is 1.0 second, and the 4800 bytes below
    // give 0.1.
    EXPECT_DOUBLE_EQ(check_wav(wav(24000, 48000, std::string(48000, 'x'))), 1.0);
    EXPECT_DOUBLE_EQ(check_wav(wav(24000, 48000, std::string(4800, 'x'), "abc")), 0.1)
        << "a trailing partial chunk header is ignored";
    // A complete chunk after the data adds nothing to the duration. The length 10 is spelled out
    // because the chunk size contains NUL bytes.
    EXPECT_DOUBLE_EQ(check_wav(wav(24000, 48000, std::string(4800, 'x'), std::string("LIST\x02\0\0\0ab", 10))), 0.1);
    // Each entry breaks one rule. The last one cuts a 144-byte file to 100, so the data chunk
    // claims 100 bytes where only 56 follow its header.
    const std::pair<const char*, std::string> bad[] = {
        {"wrong byte rate", wav(24000, 44100, std::string(100, 'x'))},
        {"wrong sample rate", wav(22050, 48000, std::string(100, 'x'))},
        {"odd data", wav(24000, 48000, std::string(101, 'x'))},
        {"no data", wav(24000, 48000, "", std::string(4, 'x'))},
        {"short", std::string("RIFF")},
        {"not RIFF", "RIFX" + wav(24000, 48000, std::string(100, 'x')).substr(4)},
        {"chunk beyond the end", wav(24000, 48000, std::string(100, 'x')).substr(0, 100)},
    };
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        try {
            check_wav(bytes);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "invalid_wav");
        }
    }
}

// ---- The protocol table, as processes -----------------------------------------------------------------------

namespace {

// One worker process and the answer expected from it. Exit code 0 selects the success checks and 1
// the failure checks; an id of 0 stands for a failure answered without a usable request id.
struct Protocol_Case {
    std::string name;
    std::string input;
    int exit_code;
    uint64_t id;          // id of the response
    Stdin_After_Request after = Stdin_After_Request::keep_open;
};

std::string with_field(const char* key, const nlohmann::json& value, const std::string& text = "Hello there") {
    nlohmann::json request = speech_request(text);
    request[key] = value;
    return request_line(request);
}

std::string without_field(const char* key) {
    nlohmann::json request = speech_request("Hello there");
    request.erase(key);
    return request_line(request);
}

// A voice name long enough that the SSML has exactly `bytes` bytes.
std::string request_with_ssml_size(size_t bytes) {
    std::string voice = "scripted:pad:";
    // Measures the document with the bare prefix, then adds one 'v' per missing byte; 'v' needs no
    // escaping, so each adds exactly one. The wanted size must not be below this base, or the
    // unsigned subtraction wraps.
    size_t base = build_ssml("Hi", "en-US", voice, 0).ssml.size();
    voice += std::string(bytes - base, 'v');
    EXPECT_EQ(build_ssml("Hi", "en-US", voice, 0).ssml.size(), bytes);
    return request_line(speech_request("Hi", "en-US", voice));
}

std::string repeat(const std::string& piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; i++) out += piece;
    return out;
}

}  // namespace

TEST(SpeechProtocolProcess, RequestTable) {
    std::string raw_line = speech_request("Hello there").dump();
    std::string overlong = raw_line;
    // The bad bytes are put into the finished JSON text, because the JSON library throws when
    // asked to write a string that is not valid UTF-8.
    overlong.replace(overlong.find("Hello"), 5, "He\xC0\x80o");
    std::string surrogate = raw_line;
    surrogate.replace(surrogate.find("Hello"), 5, "He\xED\xA0\x80o");
    std::string crlf = raw_line + "\r\n";
    nlohmann::json endpoint_only = speech_request("Hello there");
    endpoint_only["region"] = "";
    endpoint_only["endpoint"] = "https://speech.invalid/";

    // Limits come in pairs, the last accepted value next to the first refused one. The 1,600
    // two-byte characters take 3,200 bytes, so the text limit counts code points. Inputs without a
    // line feed close the pipe, since the worker would otherwise keep waiting for the rest of the
    // line.
    const Protocol_Case cases[] = {
        {"262,144 bytes", request_line_of_size(speech_request("Hello there"), 262144), 0, 42},
        {"262,145 bytes", request_line_of_size(speech_request("Hello there"), 262145), 1, 0},
        {"no final line feed", raw_line, 1, 0, Stdin_After_Request::close},
        {"empty input", "", 1, 0, Stdin_After_Request::close},
        {"CR LF line end", crlf, 0, 42},
        {"region missing", without_field("region"), 1, 42},
        {"region empty with an endpoint", request_line(endpoint_only), 0, 42},
        {"rate -51", with_field("rate_percent", -51), 1, 42},
        {"rate -50", with_field("rate_percent", -50), 0, 42},
        {"rate 100", with_field("rate_percent", 100), 0, 42},
        {"rate 101", with_field("rate_percent", 101), 1, 42},
        {"1,600 code points", with_field("text", nlohmann::json(repeat("\u00e9", 1600))), 0, 42},
        {"1,601 code points", with_field("text", nlohmann::json(repeat("\u00e9", 1601))), 1, 42},
        {"id 0", with_field("id", 0), 1, 0},
        {"schema 2", with_field("schema_version", 2), 1, 42},
        {"C0 80", overlong + "\n", 1, 0},
        {"ED A0 80", surrogate + "\n", 1, 0},
        {"escaped lone surrogate", with_field("text", "x").replace(with_field("text", "x").find("\"x\""), 3,
                                                                   "\"\\ud800\""), 1, 0},
        {"SSML of 65,536 bytes", request_with_ssml_size(65536), 0, 42},
        {"SSML of 65,537 bytes", request_with_ssml_size(65537), 1, 42},
        {"not JSON", "hello\n", 1, 0},
        {"a JSON array", "[1,2]\n", 1, 0},
    };
    for (const Protocol_Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker_Run run = run_worker(scripted_worker_path(), c.input, c.after);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.err, "");
        nlohmann::json response = c.exit_code == 0 ? check_success_line(run.out) : check_failure_line(run.out);
        // The default 999 matches no expected id, so a response without an id fails here instead
        // of passing for 0.
        EXPECT_EQ(response.value("id", uint64_t{999}), c.id);
        if (c.exit_code == 1) {
            EXPECT_EQ(response.value("error", ""), "invalid_response_or_request");
            // Exactly error, id, ok and schema_version: no timing or provider detail goes with a
            // refused request.
            EXPECT_EQ(response.size(), 4u);
        }
    }
}
