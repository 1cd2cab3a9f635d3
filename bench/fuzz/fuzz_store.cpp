// The store reader on a file of any bytes: a malformed file is refused with
// StoreError, anything else reads, and a written value reads back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/store.h"

namespace {
const std::string& Path() {
    static const std::string p = "/tmp/fuzz-store-" + std::to_string(getpid()) + ".reg";
    return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(Path().c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        RegKey key(Path());
        if (key.OpenKeyReadOnly("Software\\Corvane\\ConnectionString")) {
            for (const char* name : {"Data Source", "Password", "Provider", ""}) {
                try {
                    key.ValueExists(name);
                    key.ReadString(name);
                } catch (const StoreError&) {
                }
            }
        }
        // Writes are made durable (fsync) and so are slow: one input in eight writes.
        if (size == 0 || data[0] % 8 != 0) return 0;
        RegKey w(Path());
        if (w.OpenKey("Software\\Corvane\\Ports", true)) {
            const std::string value = "/dev/pts/\"7\"\\x";
            w.WriteString("COM1", value);
            RegKey r(Path());
            if (!r.OpenKeyReadOnly("Software\\Corvane\\Ports") || r.ReadString("COM1") != value)
                std::abort();
        }
    } catch (const StoreError&) {
    }
    return 0;
}
