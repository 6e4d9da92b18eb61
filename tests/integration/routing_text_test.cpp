// What the service parses to route an event: the data element without the
// text of its payload, which routing never reads.
#include "Router.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace tarvik {
namespace service {
namespace {

struct Case {
    const char* data;
    const char* routed;
};

class RoutingTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(RoutingTextTest, DropsOnlyPlainPayloadText) {
    EXPECT_EQ(RoutingText(Blob(GetParam().data)), GetParam().routed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoutingTextTest,
    ::testing::Values(
        Case{"<data><payload>aGVsbG8=\n</payload><source/></data>",
             "<data><payload></payload><source/></data>"},
        Case{"<data><payload></payload></data>", "<data><payload></payload></data>"},
        // An element inside is kept: a reader would find it.
        Case{"<data><payload>x<source>s</source></payload></data>",
             "<data><payload>x<source>s</source></payload></data>"},
        Case{"<data><payload>a</payload><payload>b</payload></data>",
             "<data><payload></payload><payload></payload></data>"},
        Case{"<data><payload>never closed", "<data><payload>never closed"},
        Case{"no xml at all", "no xml at all"}, Case{"", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

TEST(RoutingText, ReadsSealedMemfdWithoutChangingIt) {
    std::string data = "<data><payload>" + std::string(1 << 20, 'A') +
                       "</payload><destinations></destinations></data>";
    int fd = SealedMemfd(data);
    ASSERT_GE(fd, 0);
    Blob blob(fd, data.size());
    EXPECT_EQ(RoutingText(blob), "<data><payload></payload><destinations></destinations></data>");
    std::string_view all;
    ASSERT_TRUE(blob.View(all));
    EXPECT_EQ(all, data);
}

}  // namespace
}  // namespace service
}  // namespace tarvik
