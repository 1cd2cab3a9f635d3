// The workstation's name from the workstation settings file that the store names.
#include "data_module/workstation_identity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "data_module/data_module.h"
#include "platform/gbk.h"
#include "platform/store.h"
#include "test_world.h"

TEST(WorkstationIdentity, NameFromTheWorkstationSettingsFile) {
    TestWorld world;
    TSysData sd;
    // ClientName is set outside the object, and a marker value shows whether the load cleared it
    // or left it alone.
    ClientName = "before";
    sd.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "") << "no key";
    RegKey reg;
    // A read-only open does not create the key, so success here means the load did.
    EXPECT_TRUE(reg.OpenKeyReadOnly("SOFTWARE\\Corvane\\spath")) << "created empty";

    const std::string ini = world.Path("client.ini");
    // Binary mode keeps the line ends and GBK bytes as written. The ClientName under [other] comes
    // first and must be passed over.
    std::ofstream(ini, std::ios::binary) << Utf8ToGbk(
        "[other]\r\nClientName=wrong\r\n[system]\r\nServer=x\r\nClientName=食堂一号\r\n");
    world.SetStoreStrings("Software\\Corvane\\spath", {{"path", ini}});
    sd.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "食堂一号");

    // A path to a file that does not exist clears the name found by the previous load.
    world.SetStoreStrings("Software\\Corvane\\spath", {{"path", world.Path("missing.ini")}});
    sd.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "");
}

TEST(WorkstationIdentity, PathOfAnotherTypeIsAnError) {
    TestWorld world;
    world.WriteStoreText(
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\spath]\n\"path\"=dword:00000002\n");
    TSysData sd;
    ClientName = "kept";
    try {
        sd.LoadWorkstationIdentity();
        FAIL() << "no error";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("path"), std::string::npos);
    }
    // The error leaves the old name in place, whereas a missing key, a missing file or an
    // unopenable store empties it.
    EXPECT_EQ(ClientName, "kept");
}

TEST(WorkstationIdentity, UnopenableStoreGivesAnEmptyName) {
    TestWorld world;
    world.MakeStoreUnopenable();
    TSysData sd;
    ClientName = "x";
    sd.LoadWorkstationIdentity();
    EXPECT_EQ(ClientName, "");
}
