// SPDX-License-Identifier: MIT
// The service manager's application requests under hostile file system
// objects, and entries' own application codes, through the whole stack: the
// tool and a test application on a private bus, with the service started
// by bus activation in the test's environment of desktop entries.
#include "AppsFixture.h"
#include "Payload.h"
#include "PrivateBus.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace tarvik::test;
using Clock = std::chrono::steady_clock;

namespace {

class ServiceApps : public AppsTest {
protected:
    void SetUp() override {
        AppsTest::SetUp();
        env.Set("HOME", tree.Root().c_str());
        // The bus, and so the service it starts, take the environment now.
        bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus->Ok()) << bus->Error();
    }
    void TearDown() override {
        if (bus) {
            EXPECT_EQ(bus->StopServiceAndCollectReports(), "");
        }
        bus.reset();
    }

    // The tool's output and exit status.
    std::pair<std::string, int> Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{TARVIK_TOOL, "--timeout", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child tool(argv, BusEnvironment(bus->Address()));
        std::string out, line;
        while (tool.ReadLine(line)) out += line + "\n";
        return {out, tool.Finish()};
    }

    // Waits until the service manager's name is gone.
    bool ServiceGone(std::chrono::seconds limit) {
        auto deadline = Clock::now() + limit;
        while (bus->ServicePid() != 0) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::unique_ptr<PrivateBus> bus;
};

TEST_F(ServiceApps, AFifoSwappedInDuringRequestsHoldsNoAnswer) {
    tree.Write("sys1/applications/good.desktop", Entry("VRQA", "varqen", "varqen-bin"));
    FifoSwapper swapper(tree, "sys1/applications/swap.desktop", Entry("KWBX", "kawbex", "varqen-bin"));
    ASSERT_TRUE(swapper.Running());
    int answered = 0;
    for (int i = 0; i < 20; ++i) answered += Tool({"is-installed", "varqen"}) == std::make_pair(std::string("true\n"), 0);
    EXPECT_EQ(answered, 20);
    // And later requests too, with the entry in place for good.
    swapper.Stop();
    EXPECT_EQ(Tool({"is-installed", "kawbex"}), std::make_pair(std::string("true\n"), 0));
}

TEST_F(ServiceApps, SigtermEndsTheServiceWhileARequestWaitsOnTheFileSystem) {
    const std::string program = tree.Write("bin/slow", "#!/bin/sh\nexit 0\n", 0755);
    tree.Write("sys1/applications/slow.desktop", Entry("GRSP", "slow", program));
    ASSERT_EQ(Tool({"is-installed", "slow"}).first, "true\n");
    pid_t service = bus->ServicePid();
    ASSERT_GT(service, 0);
    // Its exec waits for the lease, up to the kernel's lease-break-time
    // (45 s by default); well before that the service must be gone.
    Lease lease(program);
    ASSERT_TRUE(lease.Held());
    Child launch({TARVIK_TOOL, "--timeout", "60", "launch", "slow"}, BusEnvironment(bus->Address()));
    ASSERT_TRUE(lease.WaitBroken()) << "the launch did not start";

    auto sent = Clock::now();
    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_TRUE(ServiceGone(std::chrono::seconds(20)));
    std::printf("service gone %.3f s after SIGTERM\n",
                std::chrono::duration<double>(Clock::now() - sent).count());
    launch.Kill(SIGKILL);
}

TEST_F(ServiceApps, AnEntrysOwnApplicationCodeCountsForIsRunningAndEndpoints) {
    tree.Write("sys1/applications/ecobasic.desktop", Entry("ECOB", "ecobasic-2", "varqen-bin"));
    Child app({TARVIK_ITEST_APP, "--app-id", Hex("ECOB")}, BusEnvironment(bus->Address()));
    ASSERT_EQ(app.Expect("CREATED"), "CREATED") << app.Transcript();
    app.Send("ready");
    ASSERT_EQ(app.Expect("READY"), "READY") << app.Transcript();

    EXPECT_EQ(Tool({"is-running", "ecobasic"}), std::make_pair(std::string("true\n"), 0));
    EXPECT_EQ(Tool({"is-running", "ecover"}), std::make_pair(std::string("false\n"), 1));
    auto endpoints = Tool({"endpoints", "--specifier", "ecobasic"});
    EXPECT_EQ(endpoints.second, 0);
    ASSERT_NE(endpoints.first.find('\t'), std::string::npos) << endpoints.first;
    EXPECT_EQ(endpoints.first.substr(endpoints.first.find('\t')), "\tECOB\n");
    EXPECT_EQ(Tool({"endpoints", "--specifier", "varqen"}).second, 1);

    app.Send("quit");
    app.Expect("BYE");
    EXPECT_EQ(app.Finish(), 0) << app.Transcript();
}

}  // namespace
