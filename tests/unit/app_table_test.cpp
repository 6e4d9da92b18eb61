// SPDX-License-Identifier: MIT
// The application table and the specifier name of a target specifier.
#include "TarvikMessageCommon.h"

#include <gtest/gtest.h>

#include <string>

using brenlo::tarvik::impl::TarvikMessageCommon;

namespace {

TEST(AppTable, EveryCode) {
    // VRQA and VRQX share one name, so a specifier name cannot be turned back into a single code.
    const std::pair<const char*, const char*> rows[] = {
        {"KWBX", "kawbex"},  {"TLMN", "tolmanic"}, {"GRSP", "gorsepath"}, {"MVRT", "moverte"},
        {"BQLE", "bequill"}, {"NUVE", "nuvessa"},  {"VRQA", "varqen"},    {"VRQX", "varqen"},
        {"JENT", "jentaro"}, {"YOSK", "yoskival"},
    };
    for (const auto& row : rows) EXPECT_EQ(TarvikMessageCommon::AppIdToSpecifier(row.first), row.second);
}

TEST(AppTable, UnknownCodesGiveTheEmptyName) {
    // The match is exact in case, length and spaces, and a specifier name is not itself accepted
    // as a code.
    for (const char* code : {"kwbx", "KWBX ", " KWBX", "KWB", "KWBXX", "", "INVALID", "varqen"})
        EXPECT_EQ(TarvikMessageCommon::AppIdToSpecifier(code), "") << code;
    // The explicit length keeps the NUL as a fifth character. A comparison that stopped at the NUL
    // would wrongly find KWBX.
    EXPECT_EQ(TarvikMessageCommon::AppIdToSpecifier(std::string("KWBX\0", 5)), "");
}

TEST(AppTable, SpecifierName) {
    // The name ends before the first hyphen, so "varqen-a-b" gives "varqen" and a leading hyphen
    // gives nothing. The multi-byte character in the last case contains no ASCII hyphen, so that
    // text stays whole.
    const std::pair<const char*, const char*> cases[] = {
        {"varqen", "varqen"}, {"varqen-2", "varqen"}, {"varqen-a-b", "varqen"}, {"-varqen", ""},
        {"", ""},             {"-", ""},              {"a b-c", "a b"},         {"kawbex\xE2\x80\x90x", "kawbex\xE2\x80\x90x"},
    };
    for (const auto& c : cases) EXPECT_EQ(TarvikMessageCommon::GetSpecifierName(c.first), c.second) << c.first;
}

TEST(AppTable, EndPointsMatchTargetsThroughBothNames) {
    // Neither side is compared directly: "VRQA" and "varqen-1" both reduce to "varqen" and so
    // match.
    auto matches = [](const char* appId, const char* specifier) {
        return TarvikMessageCommon::AppIdToSpecifier(appId) == TarvikMessageCommon::GetSpecifierName(specifier);
    };
    EXPECT_TRUE(matches("VRQA", "varqen-1"));
    EXPECT_TRUE(matches("VRQX", "varqen"));
    EXPECT_FALSE(matches("KWBX", "varqen"));
    // An unknown code has the empty name, which a specifier starting with a
    // hyphen also gives.
    EXPECT_TRUE(matches("ZZZZ", "-x"));
}

}  // namespace
