// An instance inherited through fork(), over the fake network layer: the
// child holds a copy of the instance but not its worker, which runs on in
// the parent. The child's Close frees its copy at once, its other calls
// are refused, and the parent's instance is not disturbed. The worker is
// held inside the host's callback while the child runs, so that nothing of
// the test (the fake's lock included) is held by it at the fork.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/instance.h"
#include "support/fake_net.h"
#include "support/fake_net_fixture.h"
#include "support/fake_reply.h"
#include "support/watchdog.h"
#include "varnholt/varnholt.h"

namespace {

using Clock = std::chrono::steady_clock;

// The child ends itself after this long; the parent waits somewhat longer.
enum { ChildLimitSeconds = 10, ParentLimitSeconds = 30 };

// The worker's callback waits here until the test lets it go.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool open = false;
};
Gate gate;

void VARNHOLT_CALL HeldCallback(uintptr_t, int32_t code, void *)
{
    if (code != EventDeviceFound)
        return;
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.inside = true;
    gate.changed.notify_all();
    gate.changed.wait_for(lock, std::chrono::seconds(ParentLimitSeconds * 2), [] { return gate.open; });
}

void VARNHOLT_CALL OtherCallback(uintptr_t, int32_t, void *) {}

// One call of the child on its inherited handle.
enum class Call { Start, Stop, Discovery, DiscoveryByMAC, SetCallback, ReplyACK, Close };

int32_t Make(Call call, void **handle)
{
    const NetAddress device = FakeAddress("198.18.0.9", 10000);
    switch (call) {
    case Call::Start:
        return Varnholt_Start(*handle);
    case Call::Stop:
        return Varnholt_Stop(*handle);
    case Call::Discovery:
        return Varnholt_Discovery(*handle);
    case Call::DiscoveryByMAC:
        return Varnholt_DiscoveryByMAC(*handle, "02B0000000B2");
    case Call::SetCallback:
        return Varnholt_SetCallback(*handle, 1, OtherCallback);
    case Call::ReplyACK:
        return VarnholtReplyACK(*handle, static_cast<ControlInstance *>(*handle)->sockets[0], &device);
    case Call::Close:
        return Varnholt_Close(handle);
    }
    return 99;
}

class ForkTest : public FakeNetTest {
protected:
    void SetUp() override
    {
        FakeNetTest::SetUp();
        {
            // Shut again for this test: an earlier one (or an earlier
            // repetition) left it open.
            std::lock_guard<std::mutex> lock(gate.mutex);
            gate.inside = false;
            gate.open = false;
        }
        net.AddAdapter(NetAdapterTypeEthernet, {"198.18.0.1"});
        CreateParams params = {};
        params.localPort = 10001;
        ASSERT_EQ(0, Varnholt_Create(&handle, &params));
        ASSERT_EQ(0, Varnholt_SetCallback(handle, 0, HeldCallback));
        ASSERT_EQ(0, Varnholt_Start(handle));
        FakeReply reply;
        reply.name = "held";
        net.Deliver(static_cast<ControlInstance *>(handle)->sockets[0], FakeReplyBytes(reply));
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [] { return gate.inside; }));
    }

    void TearDown() override
    {
        OpenGate();
        if (handle != nullptr) {
            Varnholt_Stop(handle);
            Varnholt_Close(&handle);
        }
        FakeNetTest::TearDown();
    }

    static void OpenGate()
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
        gate.changed.notify_all();
    }

    // Forks; the child makes the calls on its copy of the handle and writes
    // their results, then whether the handle is null, to a pipe. What the
    // child wrote, or how it ended when it did not end by itself.
    std::string InChild(const std::vector<Call> &calls)
    {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0)
            return "no pipe";
        pid_t child = fork();
        if (child == 0) {
            close(pipeEnds[0]);
            alarm(ChildLimitSeconds);
            std::string results;
            for (Call call : calls)
                results += std::to_string(Make(call, &handle)) + " ";
            results += handle == nullptr ? "null" : "kept";
            ssize_t written = write(pipeEnds[1], results.data(), results.size());
            _exit(written == static_cast<ssize_t>(results.size()) ? 0 : 1);
        }
        close(pipeEnds[1]);
        if (child < 0) {
            close(pipeEnds[0]);
            return "no child";
        }
        int status = 0;
        const Clock::time_point end = Clock::now() + std::chrono::seconds(ParentLimitSeconds);
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (Clock::now() > end) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string out;
        char buffer[256];
        ssize_t got;
        while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(got));
        close(pipeEnds[0]);
        if (WIFSIGNALED(status))
            return out + " (the child hung: ended by signal " + std::to_string(WTERMSIG(status)) + ")";
        return out;
    }

    void *handle = nullptr;
};

TEST_F(ForkTest, ChildClosesItsCopyAtOnceAndIsRefusedEverythingElse)
{
    Watchdog watchdog(90);
    struct Case {
        const char *what;
        std::vector<Call> calls;
        const char *results;
    } cases[] = {
        {"every other call, then Close",
         {Call::Start, Call::Discovery, Call::DiscoveryByMAC, Call::SetCallback, Call::ReplyACK, Call::Stop, Call::Close},
         "-1 -1 -1 -1 -1 -1 0 null"},
        {"Close alone", {Call::Close}, "0 null"},
    };
    for (const Case &c : cases) {
        const size_t sendsBefore = net.Sends().size();
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(c.results, InChild(c.calls)) << c.what;
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0) << c.what;
        EXPECT_EQ(sendsBefore, net.Sends().size()) << c.what << ": the parent's worker is held";
    }

    // The parent's instance works on: its worker leaves the callback,
    // takes a discovery and a stop, and Close does not force it. The sends
    // are counted while the worker is still held: once the gate opens it
    // acknowledges the held report at once, maybe before this thread runs on.
    const size_t sendsBefore = net.Sends().size();
    OpenGate();
    ASSERT_EQ(0, Varnholt_Discovery(handle));
    ASSERT_EQ(0, Varnholt_Stop(handle));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(0, Varnholt_Close(&handle));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 4.0);
    EXPECT_EQ(sendsBefore + 4, net.Sends().size()) << "the held report's acknowledgement and three copies of the request";
}

}  // namespace
