/*
 * Checks small base helpers against literal inputs: UTF-8 and UTF-16 conversion, digests, base64,
 * rectangles, a bounded channel, named threads, clocks, random bytes and XML escaping. The tests
 * share no fixture or state, so they can run in any order. Expected values are either fixed known
 * answers or come from a second route to the same result, such as the full decoder beside the
 * inline one or a one-shot hash beside a streamed one. Where a test starts a thread, it joins it
 * before reading what that thread wrote.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "domain/base/channel.h"
#include "domain/base/hash.h"
#include "domain/base/thread.h"
#include "domain/base/types.h"
#include "domain/base/utf8.h"
#include "domain/base/xml.h"

// A rejected lead byte consumes just itself, and decoding resumes at the next byte. "\xED\xA0\x80"
// therefore counts 3: the lead fails as a surrogate, then A0 and 80 fail as stray continuations.
TEST(Utf8, DecodeCountsEachInvalidByteAsOneCharacter) {
    struct Case {
        std::string text;
        size_t code_points;
        bool valid;
    } cases[] = {
        {"", 0, true},
        {"abc", 3, true},
        {"h\xC3\xA9llo", 5, true},                 // é
        {"\xE4\xB8\xAD\xE6\x96\x87", 2, true},      // 中文
        {"\xF0\x9F\x98\x80", 1, true},              // emoji
        {"\xC3", 1, false},                         // truncated
        {"\xE4\xB8", 2, false},                     // truncated three-byte sequence: two invalid bytes
        {"\xC0\x80", 2, false},                     // overlong NUL
        {"\xED\xA0\x80", 3, false},                 // surrogate
        {"\xF4\x90\x80\x80", 4, false},             // above U+10FFFF
        {"\x80\x80", 2, false},                     // stray continuation bytes
        {"\xEF\xBF\xBD", 1, true},                  // a genuine U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_count_code_points(c.text), c.code_points) << testing::PrintToString(c.text);
        EXPECT_EQ(utf8_is_valid(c.text), c.valid) << testing::PrintToString(c.text);
        // Sanitized output has to be valid for the broken rows too, whatever bytes went in.
        EXPECT_TRUE(utf8_is_valid(utf8_sanitize(c.text)));
    }
}

// The inline decoder takes a short path for three-byte sequences; it must answer as the full decoder does for
// every lead byte E0..EF followed by any two bytes, and for such a lead cut off by the end of the text.
TEST(Utf8, InlineDecodeAgreesWithTheFullDecoder) {
    // This makes 16 * 256 * 256 * 3 comparisons, about 3.1 million. FAIL leaves the test at the
    // first mismatch, so a broken decoder prints one line instead of flooding the log.
    for (unsigned lead = 0xE0; lead <= 0xEF; lead++) {
        for (unsigned second = 0; second < 256; second++) {
            for (unsigned third = 0; third < 256; third++) {
                const char bytes[3] = {char(lead), char(second), char(third)};
                for (size_t size : {size_t(1), size_t(2), size_t(3)}) {
                    std::string_view text(bytes, size);
                    char32_t fast = 0, full = 0;
                    size_t fast_length = utf8_decode(text, 0, &fast);
                    size_t full_length = utf8_decode_multibyte(text, 0, &full);
                    if (fast_length != full_length || fast != full) {
                        FAIL() << std::hex << lead << " " << second << " " << third << " size " << size;
                    }
                }
            }
        }
    }
}

TEST(Utf8, BoundariesStayOnCharacterStarts) {
    // The literal is split because b and c are hex digits and would be absorbed into the escape
    // before them. Characters start at offsets 0, 1, 4, 5 and 6, and the size is 7.
    std::string text = "a\xE4\xB8\xAD" "b\x80" "c";  // a 中 b <stray> c
    EXPECT_EQ(utf8_floor_boundary(text, 2), 1u);
    EXPECT_EQ(utf8_floor_boundary(text, 3), 1u);
    EXPECT_EQ(utf8_floor_boundary(text, 5), 5u);  // the stray byte is its own character
    EXPECT_EQ(utf8_next(text, 1), 4u);
    EXPECT_EQ(utf8_previous(text, 4), 1u);
    EXPECT_EQ(utf8_previous(text, 0), 0u);
    EXPECT_EQ(utf8_next(text, text.size()), text.size());
    // The first two characters take 1 + 3 bytes, which gives offset 4. A count beyond the text
    // stops at its end.
    EXPECT_EQ(utf8_offset_of_code_points(text, 2), 4u);
    EXPECT_EQ(utf8_offset_of_code_points(text, 99), text.size());
}

TEST(Utf8, Utf16RoundTripAndLoneSurrogates) {
    std::string text = "x\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(text)), text);
    // A code point above U+FFFF needs a surrogate pair, hence two UTF-16 units.
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80").size(), 2u);
    std::u16string lone = {u'a', char16_t(0xD800), u'b'};
    // D800 is followed by b instead of a low surrogate, so it becomes U+FFFD and b is still kept.
    EXPECT_EQ(utf16_to_utf8(lone), "a\xEF\xBF\xBD" "b");
}

TEST(Hash, KnownDigests) {
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);
    // The second argument is the CRC of the bytes before, so a checksum taken in pieces equals
    // that of the whole string.
    EXPECT_EQ(crc32_of("56789", crc32_of("1234")), 0xCBF43926u);
}

TEST(Hash, StreamedSha256MatchesOneShot) {
    std::string data(100000, 'q');
    Sha256_Stream stream;
    ASSERT_TRUE(sha256_stream_begin(&stream));
    // 777 is not a multiple of SHA-256's 64-byte block, so pieces straddle block edges. The last
    // of the 129 pieces has 544 bytes.
    for (size_t i = 0; i < data.size(); i += 777)
        ASSERT_TRUE(sha256_stream_update(&stream, data.data() + i, std::min<size_t>(777, data.size() - i)));
    std::array<uint8_t, 32> digest{};
    ASSERT_TRUE(sha256_stream_finish(&stream, &digest));
    EXPECT_EQ(digest, sha256(data));
    EXPECT_EQ(stream.context, nullptr);
}

TEST(Base64, RoundTripAndRejections) {
    // The row with a NUL byte passes its length, because construction from a plain literal would
    // stop at that NUL and give an empty string.
    struct Case {
        std::string plain, encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
                 {std::string("\0\xff\x10", 3), "AP8Q"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.encoded);
        auto decoded = base64_decode(c.encoded);
        ASSERT_TRUE(decoded.has_value()) << c.encoded;
        EXPECT_EQ(*decoded, c.plain);
    }
    EXPECT_EQ(base64_decode("Zg").value_or("?"), "f");  // padding may be left out
    // "Z" carries six bits, too few for a byte. In "Zh==" the four leftover bits are 0001 rather
    // than zero, so "f" has one accepted padded form, "Zg==".
    for (const char* bad : {"Z", "Zm9v!", "Zm 9v", "Zh==", "Zm9v===="}) EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(Rect, HalfOpenHitTest) {
    // The rectangle covers x 10 to 14 and y 20 to 23. The right edge 15 and bottom edge 24 lie
    // outside.
    Rect r{10, 20, 5, 4};
    EXPECT_TRUE(rect_contains(r, 10, 20));
    EXPECT_TRUE(rect_contains(r, 14, 23));
    EXPECT_FALSE(rect_contains(r, 15, 20));
    EXPECT_FALSE(rect_contains(r, 10, 24));
    EXPECT_FALSE(rect_contains(r, 9, 20));
    // In 32 bits, INT32_MIN minus INT32_MAX - 1 wraps round to 2, which would look like a hit
    // inside the width of 10.
    EXPECT_FALSE(rect_contains(Rect{INT32_MAX - 1, 0, 10, 10}, INT32_MIN, 5));
    EXPECT_TRUE(rect_is_empty(Rect{0, 0, 0, 5}));
}

TEST(Channel, BoundedSendReceiveAndClose) {
    Bounded_Channel<std::string> channel(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_EQ(channel.try_send(a), Channel_Result::Ok);
    EXPECT_EQ(channel.try_send(b), Channel_Result::Ok);
    EXPECT_EQ(channel.try_send(c), Channel_Result::Full);
    EXPECT_EQ(c, "c");  // a refused value stays with the sender
    EXPECT_EQ(channel.try_receive().value_or(""), "a");
    // One slot is free here, so the refusal that follows comes from the close and not from a full
    // queue.
    channel.close();
    EXPECT_EQ(channel.try_send(c), Channel_Result::Closed);
    EXPECT_EQ(channel.receive().value_or(""), "b");  // queued values survive the close
    // Once closed and drained, receive returns empty instead of waiting for a value that cannot
    // arrive.
    EXPECT_FALSE(channel.receive().has_value());
}

TEST(Channel, BlockingSendWakesOnReceiveAndClose) {
    Bounded_Channel<int> channel(1);
    int first = 1;
    ASSERT_EQ(channel.send(first), Channel_Result::Ok);
    // The lambda holds the channel by reference, so the join has to come before the channel goes
    // out of scope.
    std::thread sender([&] {
        int second = 2;
        EXPECT_EQ(channel.send(second), Channel_Result::Ok);  // waits until 1 is taken
        int third = 3;
        EXPECT_EQ(channel.send(third), Channel_Result::Closed);  // waits behind 2 until the close
        EXPECT_EQ(third, 3);
    });
    EXPECT_EQ(channel.receive().value_or(0), 1);
    while (channel.size() != 1) std::this_thread::yield();
    // The pause gives the sender time to block on 3. If the close came first the send would still
    // answer Closed, but waking a blocked sender would go unexercised.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    channel.close();
    sender.join();
    // Taking 2 before the close would free the slot and let 3 in, so the queue is drained
    // afterwards.
    EXPECT_EQ(channel.receive_for(10).value_or(0), 2);
    EXPECT_FALSE(channel.receive_for(10).has_value());
}

TEST(Thread, NamesAreCutToFifteenBytesOnACharacterBoundary) {
    std::string seen;
    std::thread t = start_named_thread("Quenlith cache retention", [&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    });
    t.join();
    // Linux allows 16 bytes for a thread name including the final NUL, which leaves 15: 8 + 1 + 5
    // + 1, trailing space included.
    EXPECT_EQ(seen, "Quenlith cache ");
    std::thread u = start_named_thread("Quenlith  \xE4\xB8\xAD\xE4\xB8\xAD", [&] {  // 10 + 3 + 3 bytes
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    });
    u.join();
    // The full name has 16 bytes. A plain cut at 15 would split the second character, so it is
    // dropped whole and 13 bytes remain.
    EXPECT_EQ(seen, "Quenlith  \xE4\xB8\xAD");
}

TEST(Thread, ClocksAndRandom) {
    int64_t a = monotonic_ms();
    // Equality is allowed because both readings can fall in the same millisecond.
    EXPECT_LE(a, monotonic_ms());
    EXPECT_GT(unix_time_ms(), 1700000000000);
    unsigned char one[32] = {}, two[32] = {};
    ASSERT_TRUE(random_bytes(one, sizeof one));
    ASSERT_TRUE(random_bytes(two, sizeof two));
    // Both buffers start zeroed, so they would compare equal if neither call wrote anything.
    EXPECT_NE(std::memcmp(one, two, sizeof one), 0);
}

TEST(Xml, EscapeReplacesTheFiveReservedCharactersOnly) {
    EXPECT_EQ(xml_escape("Tom & \"Jerry\" <3 > 'x' ü"), "Tom &amp; &quot;Jerry&quot; &lt;3 &gt; &apos;x&apos; ü");
    // Existing entities are escaped again, so the function must be applied once, to raw text.
    EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(xml_escape(""), "");
}
