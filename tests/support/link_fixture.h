#pragma once
// The terminal link's tests: a TestWorld (folder and store of their own) and
// pseudo-terminals whose master side the test drives as the terminal would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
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
    }
    ~PtyPeer() { Close(); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& SlavePath() const { return slave_; }
    int Master() const { return master_; }

    void Write(const Bytes& b) { ASSERT_EQ(write(master_, b.data(), b.size()), ssize_t(b.size())); }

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
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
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
        for (uint16_t i = 0; i < 9; ++i) Close_Com(i);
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
