// The main settings page: identity and live network values, and the saves
// of the network, host and cloud settings into the IP configuration record.
#include <cstdio>
#include "web/tests/ComponentPagesFixture.h"

namespace {
// A full host save except for "Port1", which SaveHost adds because the port is what the tests
// vary.
const char* const kHostSave =
    "\"FunctionCall\":\"WebSaveMain\",\"CorvaneIp\":\"127.0.0.1\",\"Protocol1\":\"1\",\"DHCP1\":\"0\","
    "\"IP1\":\"127.0.0.1\",\"MASK1\":\"255.0.0.0\",\"ROUT1\":\"\",\"DNS1\":\"\"";

class MainSettingsPage : public ComponentPagesFixture {
protected:
    // Returns a copy, so records taken before and after a save can be held side by side.
    _VarlixSystem Record() const
    {
        _VarlixSystem r;
        ipConfig->GetIpBlock(&r);
        return r;
    }
    // Reads the flash device's file under the test root and cuts it to the record's size, so only
    // the record is compared.
    std::string Flash() const { return root->Read("/dev/mtd4").substr(0, kVarlixSize); }
    // The extra members have to bring their own leading comma.
    std::string SaveHost(const std::string& port, const std::string& more = "")
    {
        return Page(std::string(kHostSave) + ",\"Port1\":\"" + port + "\"" + more);
    }
};
}  // namespace

TEST_F(MainSettingsPage, GetShowsIdentityStoredAndLiveValues)
{
    snprintf(web->Definitions().ControllerName, kWebTextSize, "Front office");
    // The version is packed with one byte for each part and printed in hex: 0x050100 becomes
    // V5.01.00.
    const uint32_t bcd = CController::VersionTextToBcd(CController::GetFirmwareVersion());
    char version[24];
    snprintf(version, sizeof version, "V%1x.%02x.%02x", (bcd >> 16) & 0xFF, (bcd >> 8) & 0xFF, bcd & 0xFF);
    const std::string answer = Page("\"FunctionCall\":\"WebGetMain\"");
    const std::string head = std::string("{\"FunctionCall\":\"WebGetMain\",\"PCBRevision\":\"Rev12\","
                                         "\"ApplicationFirmwareVersion\":\"") +
                             version +
                             "\",\"WebMode\":\"1\",\"Controller\":\"Front office\",\"CorvaneIp\":\"127.0.0.1\","
                             "\"CorvaneDomain\":\"\",\"HWType\":\"ZR-900\",\"SerialNumber\":\"" +
                             CWebProtocol::SerialNumberText(kSerial).c_str() +
                             "\",\"MAC1\":\"00-1A-2B-3C-4D-5E\",\"DHCP1\":\"0\",\"IP1\":\"127.0.0.1\","
                             "\"MASK1\":\"255.0.0.0\",";
    EXPECT_EQ(answer.substr(0, head.size()), head);
    // An unconfigured record shows TCP whatever its transport holds.
    EXPECT_EQ(answer.substr(answer.size() - 32), "\"Protocol1\":\"1\",\"Port1\":\"18810\"}");

    // The save-request form, replayed, writes nothing.
    const std::string flash = Flash();
    // Calls the page function directly, because the save-request form is chosen by its last
    // argument and not by a request.
    const std::string asSave = WebGetMain(*web, ComponentPagesSources{[this] { return ipConfig.get(); }, pcb}, true)
                                   .c_str();
    EXPECT_EQ(asSave.substr(0, 30), "{\"FunctionCall\":\"WebSaveMain\",");
    EXPECT_EQ(Replay(asSave), kSuccess);
    // Success alone would not show that the replay was ignored, so the flash and the event queue
    // are compared as well.
    EXPECT_EQ(Flash(), flash);
    EXPECT_TRUE(TakeEvents().empty());

    // A stored domain is resolved; a configured record with UDP shows "0".
    _VarlixSystem r = Record();
    snprintf(r.hostName, sizeof r.hostName, "localhost");
    // 0xFFAE is what a save without "Protocol1" stores. It shows as "0" only because the record is
    // also marked as configured.
    r.transport = 0xFFAE;
    r.configured = 1;
    ipConfig->SetIpBlock(&r);
    const std::string resolved = Page("\"FunctionCall\":\"WebGetMain\"");
    // The resolved address appears only when a domain is stored; the first answer above went from
    // "CorvaneDomain" straight to "HWType".
    EXPECT_NE(resolved.find("\"CorvaneDomain\":\"localhost\",\"DomainResolution\":\"127.0.0.1\",\"HWType\""),
              std::string::npos);
    EXPECT_NE(resolved.find("\"Protocol1\":\"0\""), std::string::npos);

    controller->definition.hostLinkMode = 0;
    EXPECT_NE(WebGetMain(*web, ComponentPagesSources{[this] { return ipConfig.get(); }, pcb}, false)
                  .std_str()
                  .find("\"WebMode\":\"0\""),
              std::string::npos);
    withIpConfig = false;
    EXPECT_EQ(Page("\"FunctionCall\":\"WebGetMain\""), kError);
    // Without an IP configuration object this save still answers success, without asking for a
    // restart, while reading the page and the WiFi and cloud pages answer with the error.
    EXPECT_EQ(SaveHost("18810"), kSuccess);
    for (const char* page : {"WebGetWiFi", "WebSaveWiFi", "WebGetCloudConfig", "WebSaveCloudConfig"})
        EXPECT_EQ(Page(std::string("\"FunctionCall\":\"") + page + "\""), kError) << page;
}

TEST_F(MainSettingsPage, HostSaveRefusesThePanelsOwnPorts)
{
    const std::string flash = Flash();
    // 84240 is 65536 + 18704, so a port cut to 16 bits before the check would turn into 18704.
    // 1000 is the highest refused low port, as 1001 is accepted below.
    for (const char* port : {"18704", "1000", "18700", "18803", "0", "84240"}) {
        // The request also names a domain, yet the answer has no "DomainResolution", so a bad port
        // ends the save before its result is reported.
        EXPECT_EQ(SaveHost(port, ",\"CorvaneDomain\":\"localhost\""), "{\"Result\":\"Error\",\"BadPortNumber\":\"1\"}")
            << port;
        EXPECT_EQ(Flash(), flash) << port;
    }
    EXPECT_TRUE(TakeEvents().empty());
    for (const char* port : {"1001", "18708"}) {
        // Only the first 19 characters are compared, because a save that changes the record adds
        // the restart member after them.
        EXPECT_EQ(SaveHost(port).substr(0, 19), "{\"Result\":\"Success\"") << port;
        EXPECT_EQ(Record().localUdpPort, atoi(port));
    }
}

TEST_F(MainSettingsPage, HostSaveStoresTheRecordAndAsksForARestartOnlyOnChange)
{
    EXPECT_EQ(SaveHost("18810", ",\"IP1\":\"127.000.000.001\""), "{\"Result\":\"Success\",\"SoftReset\":\"1\"}");
    _VarlixSystem r = Record();
    // Each part of the address is stored as a number without leading zeros, so 000 becomes 0 and
    // 001 becomes 1.
    EXPECT_STREQ(r.eth0Ip, "127.0.0.1");
    // An empty gateway is stored as "0", whereas an empty DNS server stays empty.
    EXPECT_STREQ(r.eth0Gateway, "0");
    EXPECT_STREQ(r.dnsServer, "");
    EXPECT_EQ(r.dnsGiven, 0);
    // 81 is the transport stored for "Protocol1" set to "1"; the save further down without that
    // member stores 0xFFAE.
    EXPECT_EQ(r.transport, 81);
    EXPECT_EQ(r.configured, 1);
    EXPECT_EQ(r.flag112, 1);
    EXPECT_EQ(r.reserved333[0], 0);
    // The flash holds the record.
    EXPECT_EQ(Flash(), std::string(reinterpret_cast<const char*>(&r), sizeof r));
    auto events = TakeEvents();
    EXPECT_TRUE(Has(events, CONTROLLER_EVENT_RESTART, 8));

    // The same values again: no restart.
    EXPECT_EQ(SaveHost("18810", ",\"IP1\":\"127.000.000.001\""), kSuccess);
    // Padded and plain addresses lead to the same stored text, so repeating the request is no
    // change and must not restart the panel.
    EXPECT_TRUE(TakeEvents().empty());

    // DHCP turned on; a domain is resolved before the restart pair; the
    // transport without "Protocol1" is the other choice.
    EXPECT_EQ(Page("\"FunctionCall\":\"WebSaveMain\",\"DHCP1\":\"1\",\"CorvaneDomain\":\"localhost\","
                   "\"Port1\":\"18810\",\"DNS1\":\"0.0.0.0\""),
              "{\"Result\":\"Success\",\"DomainResolution\":\"127.0.0.1\",\"SoftReset\":\"1\"}");
    r = Record();
    EXPECT_EQ(r.eth0Dhcp, 1);
    EXPECT_STREQ(r.hostName, "localhost");
    // This request carried no "CorvaneIp", so the address from the earlier save is cleared and not
    // kept.
    EXPECT_STREQ(r.hostIp, "");
    EXPECT_EQ(r.transport, 0xFFAE);
    EXPECT_STREQ(r.dnsServer, "");
    EXPECT_EQ(r.dnsGiven, 1) << "the request named a DNS server";
    EXPECT_TRUE(Has(TakeEvents(), CONTROLLER_EVENT_RESTART, 8));

    // A replayed save changes nothing, whatever it carries.
    const std::string flash = Flash();
    // Port 18704 is refused when it comes from the page. Here it gives success, so a replay is
    // answered before the port is even looked at.
    EXPECT_EQ(Replay("{\"FunctionCall\":\"WebSaveMain\",\"DHCP1\":\"0\",\"Port1\":\"18704\"}"), kSuccess);
    EXPECT_EQ(Flash(), flash);
}

TEST_F(MainSettingsPage, CloudSaveStoresTheBrokerAndItsPort)
{
    // Longer than the host field, to show that the name is cut to 63 characters.
    const std::string longHost(80, 'b');
    EXPECT_EQ(Page(std::string("\"FunctionCall\":\"WebSaveMain\",\"TBBrokerIP\":\"") + longHost +
                   "\",\"TBBrokerPort\":\"1883\",\"SerialNumber\":\"1234567890123\",\"Port1\":\"18704\","
                   "\"DHCP1\":\"0\",\"IP1\":\"127.0.0.1\",\"MASK1\":\"255.0.0.0\"")
                  .substr(0, 19),
              "{\"Result\":\"Success\"");
    const _VarlixSystem r = Record();
    // Marks the record as saved with cloud settings; a host save leaves this byte at 0.
    EXPECT_EQ(r.reserved333[0], 1);
    EXPECT_EQ(std::string(r.cloud.brokerHost), longHost.substr(0, 63));
    EXPECT_EQ(r.cloud.brokerPort, 1883);
    // The broker's port replaces "Port1". The request's 18704 would be refused in a host save, but
    // here it is neither checked nor stored.
    EXPECT_EQ(r.localUdpPort, 1883);
    // 1234567890123 does not fit 32 bits and ends at the largest signed value, 2147483647, of
    // which the field holds the first nine digits.
    EXPECT_EQ(std::string(r.cloud.serialNumber), "214748364") << "the number's text cut to the field";
}
