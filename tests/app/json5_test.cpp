#include <gtest/gtest.h>

#include <cmath>

#include "app/json5.h"

using nlohmann::json;

TEST(Json5, ReadsTheJson5Dialect) {
    Json5_Result result = parse_json5(R"(
        // a line comment
        {
          /* a block comment */
          unquoted: 'single "quoted"',
          $dollar_1: 0x1F,
          "lead": .5, trail: 5., plus: +3, exp: 1e3,
          inf: -Infinity, nan: NaN,
          escapes: "a\tb\u00e9\x41\
c",
          pair: "\uD83D\uDE00",
          list: [1, 2, 3,],
        }
    )");
    ASSERT_TRUE(result.complete) << result.error;
    const json& v = result.value;
    EXPECT_EQ(v["unquoted"], "single \"quoted\"");
    EXPECT_EQ(v["$dollar_1"], 31);
    EXPECT_DOUBLE_EQ(v["lead"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(v["trail"].get<double>(), 5.0);
    EXPECT_EQ(v["plus"], 3);
    EXPECT_DOUBLE_EQ(v["exp"].get<double>(), 1000.0);
    EXPECT_TRUE(std::isinf(v["inf"].get<double>()) && v["inf"].get<double>() < 0);
    EXPECT_TRUE(std::isnan(v["nan"].get<double>()));
    EXPECT_EQ(v["escapes"], "a\tb\xC3\xA9" "Ac");
    EXPECT_EQ(v["pair"], "\xF0\x9F\x98\x80");
    EXPECT_EQ(v["list"], json::array({1, 2, 3}));
}

TEST(Json5, KeepsWhatWasReadBeforeAnError) {
    struct Case {
        const char* text;
        json expected;
    } cases[] = {
        {R"({"a": 1, "b": "two", "c": tru)", json{{"a", 1}, {"b", "two"}}},
        {R"({"a": 1, "list": ["x", "y", "z)", json{{"a", 1}, {"list", {"x", "y"}}}},
        {R"({"a": 1, "o": {"x": 5, "y": })", json{{"a", 1}, {"o", {{"x", 5}}}}},
        {R"({"a": 1 "b": 2})", json{{"a", 1}}},
        {R"({"a": 1, "s": "unterminated)", json{{"a", 1}}},
        {R"({"a": 1} trailing)", json{{"a", 1}}},
        {R"({"a": 1, /* open comment )", json{{"a", 1}}},
        {R"({"a": 12abc})", json::object()},
        {"{\"a\": 1, \"s\": \"line\nbreak\"}", json{{"a", 1}}},
    };
    for (const Case& c : cases) {
        Json5_Result result = parse_json5(c.text);
        EXPECT_FALSE(result.complete) << c.text;
        EXPECT_FALSE(result.error.empty()) << c.text;
        EXPECT_EQ(result.value, c.expected) << c.text;
    }
}

TEST(Json5, LaterDuplicateKeyWinsAndInvalidUtf8IsReplaced) {
    Json5_Result result = parse_json5("{\"k\": 1, \"k\": 2, \"s\": \"a\xFF" "b\"}");
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(result.value["k"], 2);
    EXPECT_EQ(result.value["s"], "a\xEF\xBF\xBD" "b");
}

TEST(Json5, RefusesHostileNestingWithoutCrashing) {
    std::string deep(100000, '[');
    Json5_Result result = parse_json5(deep);
    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(result.value.is_array());
}

TEST(Json5, EmptyInputIsIncomplete) {
    for (const char* text : {"", "   ", "// only a comment"}) {
        Json5_Result result = parse_json5(text);
        EXPECT_FALSE(result.complete);
        EXPECT_TRUE(result.value.is_null());
    }
}

TEST(Json5, LargeIntegersKeepTheirValue) {
    Json5_Result result = parse_json5("[9223372036854775807, -9223372036854775808, 18446744073709551615, 1e400]");
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(result.value[0].get<int64_t>(), INT64_MAX);
    EXPECT_EQ(result.value[1].get<int64_t>(), INT64_MIN);
    EXPECT_EQ(result.value[2].get<uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(std::isinf(result.value[3].get<double>()));
}
