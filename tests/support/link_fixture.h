#pragma once
// The terminal link's tests: a TestWorld (folder and store of their own) and
// pseudo-terminals whose master side the test drives as the terminal would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/terminal_library.h"
#include "platform/store.h"
#include "test_world.h"

using Bytes = std::vector<uint8_t>;

// The master side of a new pseudo-terminal. Serve() answers each request frame
// (2 address bytes + frame, its length taken from the frame) with what the handler
// returns; an empty answer is silence.
class PtyPeer {
  public:
    PtyPeer() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave_ = ptsname(master_);
        // Opened before the library's exclusive open: it only counts what is queued.
        probe_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (probe_ < 0) throw std::runtime_error("no probe of the pseudo-terminal");
    }
    ~PtyPeer() { Close(); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& SlavePath() const { return slave_; }
    int Master() const { return master_; }

    void Write(const Bytes& b) { ASSERT_EQ(write(master_, b.data(), b.size()), ssize_t(b.size())); }

    // Writes b and returns once the line's input queue (the one every descriptor of
    // the terminal reads) holds at least `queued` bytes, by default b's. A pty hands
    // written bytes to the other side later, from a kernel worker: a read that starts
    // at once may find nothing yet, and on a loaded machine not within a reply
    // time-out. A test whose reply must be there before the read uses this.
    void Deliver(const Bytes& b, size_t queued = 0) {
        Write(b);
        WaitQueued(queued ? queued : b.size());
    }

    // Waits until the line's input queue holds at least n bytes. The bound only ends a
    // test whose bytes never come.
    void WaitQueued(size_t n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int queued = 0;
        for (;;) {
            ASSERT_EQ(ioctl(probe_, TIOCINQ, &queued), 0);
            if (static_cast<size_t>(queued) >= n) return;
            ASSERT_LT(std::chrono::steady_clock::now(), give_up)
                << queued << " of " << n << " bytes reached the line";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Up to n bytes, waiting at most timeoutMs for each.
    Bytes Read(size_t n, int timeoutMs = 2000) {
        Bytes out;
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) break;
            uint8_t buf[256];
            ssize_t got = read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // One request as the library puts it on the line; empty when none came.
    Bytes ReadRequest(int timeoutMs = 2000) {
        Bytes r = Read(6, timeoutMs);
        if (r.size() < 6) return {};
        size_t len = r[4] | (r[5] << 8);
        if (len < 4) return r;
        Bytes rest = Read(2 + len - 6, timeoutMs);
        r.insert(r.end(), rest.begin(), rest.end());
        return r;
    }

    void Serve(std::function<Bytes(const Bytes& request)> handler) {
        stop_ = false;
        thread_ = std::thread([this, handler] {
            while (!stop_) {
                Bytes req = ReadRequest(50);
                if (req.empty()) continue;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(req);
                }
                Bytes reply = handler(req);
                if (!reply.empty()) (void)!write(master_, reply.data(), reply.size());
            }
        });
    }

    std::vector<Bytes> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    void Close() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (probe_ >= 0) close(probe_);
        probe_ = -1;
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    int probe_ = -1;  // a descriptor of the slave side, to see what is queued there
    std::string slave_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Bytes> requests_;
};

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {}
    void TearDown() override {
        for (uint16_t i = 0; i < kPortCount; ++i) Close_Com(i);
    }

    void SetPortValue(const std::string& name, const std::string& value) {
        RegKey key(store_);
        ASSERT_TRUE(key.OpenKey("Software\\Corvane\\Ports", true));
        key.WriteString(name, value);
    }

    static std::string ErrorText(uint16_t code) {
        char text[100];
        GetError(code, text);
        return text;
    }

    TestWorld world_;
    const std::string dir_ = world_.Dir();
    const std::string store_ = world_.StoreFile();
};
