#include "data_module/workstation_identity.h"

#include "data_module/data_module.h"
#include "platform/store.h"
#include "service_files/ini_file.h"

std::string ClientName;

void TSysData::LoadWorkstationIdentity() {
    RegKey reg;
    std::string path;
    // Opened with full access and created when missing, as every start-up does;
    // a store that refuses that simply gives no path.
    if (reg.OpenKey(kWorkstationKeyPath, true)) path = reg.ReadString("path");
    reg.CloseKey();
    ClientName =
        path.empty() ? std::string() : IniFile(path).ReadString("system", "ClientName", "");
}
