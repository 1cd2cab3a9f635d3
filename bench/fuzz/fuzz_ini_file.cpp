// The INI reader on a file of any bytes: reads of texts, integers and booleans, and a
// write into the file that must read back and must keep every other key readable.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service_files/ini_file.h"

namespace {
const std::string& Path() {
    static const std::string p = "/tmp/fuzz-ini-" + std::to_string(getpid()) + ".ini";
    return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int ignored;
    ParseProfileInteger(text, ignored);

    FILE* f = std::fopen(Path().c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    IniFile ini(Path());
    const std::string before = ini.ReadString("Select Group", "12", "-");
    ini.ReadInteger("Delay Time", "Delay WaitFor", 100);
    ini.ReadBool("Data Source", "Integrated Security", false);
    ini.ReadString("Error", "20240320100000000", "");
    // Writes are made durable (fsync) and so are slow: one input in eight writes.
    if (size == 0 || data[0] % 8 != 0) return 0;
    try {
        ini.WriteInteger("Delay Time", "Delay Tick", 4464);
    } catch (const IniWriteError&) {
        return 0;  // refused whole: nothing to check
    }
    if (ini.ReadInteger("Delay Time", "Delay Tick", -1) != 4464) std::abort();
    // A write of one key leaves another section's key as it read before.
    if (ini.ReadString("Select Group", "12", "-") != before) std::abort();
    return 0;
}
