// Feeds arbitrary bytes to the web pages' configuration backup as the
// running panel restores it: the program's own composition (see
// FuzzPanel.h) runs the restore as a job of its web service thread, with
// the pages' real save handlers replaying the requests. Byte 0 (modulo 3)
// picks what the rest is:
//   0  a backup file ZR901Config.CFG uploaded into /RamDisk/HTML/ (entries
//      of the encrypted configuration file and the users' photos)
//   1  the text of the saved requests, which the target encrypts and packs
//      as the program's writer does, so that the fuzzer reaches the replay
//   2  the configuration file /NandDisk/HTML/ZR5Config.TMP that the save
//      before a firmware update leaves, restored at start
// After an input that changed the configuration, the backup the panel made
// of its own configuration is restored, and must give it back whole: every
// input starts from the same configuration.
#include <unistd.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "BuildSettings.h"
#include "FuzzPanel.h"
#include "main/Components.h"
#include "platform/TFileStreamParity.h"
#include "web/CWebConfigBackup.h"
#include "web/CWebProtocol.h"
#include "web/WebCipher.h"

namespace {
using fuzzpanel::Fault;
const char kUpload[] = "/RamDisk/HTML/FUZZ.CFG";
const char kSaved[] = "/RamDisk/HTML/ZR901Config.CFG";
const char kStartFile[] = "/NandDisk/HTML/ZR5Config.TMP";

CWebProtocol& Web()
{
    CWebProtocol* web = CurrentComposition().web;
    if (web == nullptr)
        Fault("the panel has no web pages");
    return *web;
}

// Runs a job on the web service thread and waits until it has ended (the
// empty job behind it is taken only after it).
void RunJob(uint32_t kind, uint32_t subkind, const AnsiString& text, uint32_t flag)
{
    WebJob job;
    job.kind = kind;
    job.subkind = subkind;
    job.check = 1;
    job.flag = flag;
    job.argument = flag;
    job.text = text;
    Web().PushJob(job);
    Web().PushJob(WebJob());
    for (int i = 0; i < 60000 && Web().JobsWaiting(); ++i)
        usleep(200);
    if (Web().JobsWaiting())
        Fault("the web service thread does not take its jobs");
}

void PutU32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const uint8_t* Key()
{
    return reinterpret_cast<const uint8_t*>(ZR5_CONFIG_FILE_KEY);
}

// The configuration file around a text, as the program writes it (without
// the trailer).
std::vector<uint8_t> ConfigurationFile(const uint8_t* text, size_t size)
{
    const size_t length = (size + WebCipher::kBlockSize - 1) / WebCipher::kBlockSize * WebCipher::kBlockSize;
    std::vector<uint8_t> cipher(text, text + size);
    cipher.resize(length, 0);
    if (length != 0 && !WebCipher::AesEcb(0, cipher.data(), static_cast<unsigned>(length), Key()))
        Fault("the configuration text cannot be encrypted");
    std::vector<uint8_t> file;
    PutU32(file, CWebConfigBackup::kConfigurationTag);
    PutU32(file, 12345);
    PutU32(file, static_cast<uint32_t>(length));
    file.insert(file.end(), cipher.begin(), cipher.end());
    return file;
}

// A backup file of one entry, the configuration file with its trailer.
std::vector<uint8_t> BackupOf(const std::vector<uint8_t>& configuration)
{
    const std::vector<uint8_t> data = filefuzz::WithTrailer(configuration.data(), configuration.size());
    BackupEntryHeader h;
    memset(&h, 0, sizeof(h));
    memcpy(h.marker, "sTARt", 5);
    h.headerSize = sizeof(h);
    h.dataSize = static_cast<uint32_t>(data.size());
    h.dataSum = CWebConfigBackup::ByteSum(data.data(), h.dataSize);
    h.attribute = 0x80;
    h.kind = CWebConfigBackup::kKindConfiguration;
    strncpy(h.path, "/RamDisk/HTML/ZR5Config.TMP", sizeof(h.path) - 1);
    h.headerSum = CWebConfigBackup::ByteSum(reinterpret_cast<const uint8_t*>(&h), 96);
    std::vector<uint8_t> file;
    PutU32(file, CWebConfigBackup::kBackupTag);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
    file.insert(file.end(), p, p + sizeof(h));
    file.insert(file.end(), data.begin(), data.end());
    return filefuzz::WithTrailer(file.data(), file.size());
}

// The configuration file in a backup the program wrote (its first entry).
std::vector<uint8_t> ConfigurationOf(const std::vector<uint8_t>& backup)
{
    BackupEntryHeader h;
    if (backup.size() < 4 + sizeof(h))
        Fault("the backup is short");
    memcpy(&h, backup.data() + 4, sizeof(h));
    const uint8_t* configuration = backup.data() + 4 + sizeof(h);
    if (h.kind != CWebConfigBackup::kKindConfiguration || h.dataSize < 16 || 4 + sizeof(h) + h.dataSize > backup.size())
        Fault("the backup does not start with the configuration");
    return std::vector<uint8_t>(configuration, configuration + h.dataSize);
}

// The saved requests in a backup the program wrote.
std::string BackupText(const std::vector<uint8_t>& backup)
{
    const std::vector<uint8_t> configuration = ConfigurationOf(backup);
    const uint32_t length = GetU32(configuration.data() + 8);
    if (12 + length + 4 > configuration.size())
        Fault("the configuration file is short");
    std::vector<uint8_t> text(configuration.begin() + 12, configuration.begin() + 12 + length);
    if (!WebCipher::AesEcb(1, text.data(), length, Key()))
        Fault("the configuration does not decrypt");
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    return std::string(text.begin(), text.end());
}

// The saved requests without the clock's time, which is no configuration.
std::string SettingsText(const std::vector<uint8_t>& backup)
{
    std::string text = BackupText(backup);
    const std::string key = "\"ControllerDateTime\":\"";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t end = text.find('"', at + key.size());
        if (end == std::string::npos)
            break;
        text.erase(at + key.size(), end - at - key.size());
    }
    return text;
}

// The panel's configuration as its writer saves it now.
std::vector<uint8_t> CurrentBackup()
{
    unlink(BoardPath(kSaved).c_str());
    RunJob(1, 1, AnsiString(), 1);
    // The writer may finish the file a moment after it took its job (seen
    // on a loaded machine at the first backup): wait for it to appear.
    std::vector<uint8_t> saved = filefuzz::ReadBoardFile(kSaved);
    for (int i = 0; i < 500 && saved.empty(); ++i) {
        usleep(10000);
        saved = filefuzz::ReadBoardFile(kSaved);
    }
    return saved;
}

// The panel's own backup, made once by its writer.
const std::vector<uint8_t>& OwnBackup()
{
    static const std::vector<uint8_t> backup = [] {
        fuzzpanel::StartPanel("backup-fuzz");
        std::vector<uint8_t> first = CurrentBackup();
        if (first.size() < 4 + sizeof(BackupEntryHeader) + 12)
            Fault("the panel made no backup of its configuration");
        // A restore also makes the web pages the active host link, which
        // the backup holds: the configuration as it is after one restore of
        // itself is the one every input starts from.
        filefuzz::WriteBoardFile(kUpload, first);
        RunJob(2, 5, "FUZZ.CFG", 1);
        return CurrentBackup();
    }();
    return backup;
}

// Where an input changed the configuration, the panel's own backup is
// restored (and must give it back).
void RestoreOwnBackup()
{
    // The saved requests tell (the file also holds the time it was written).
    const std::string own = SettingsText(OwnBackup());
    if (SettingsText(CurrentBackup()) == own)
        return;
    filefuzz::WriteBoardFile(kUpload, OwnBackup());
    RunJob(2, 5, "FUZZ.CFG", 1);
    const std::string restored = SettingsText(CurrentBackup());
    if (restored != own) {
        const std::string& a = own;
        const std::string& b = restored;
        size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at])
            ++at;
        const size_t from = at > 200 ? at - 200 : 0;
        fprintf(stderr, "saved:    ...%s\nrestored: ...%s\n", a.substr(from, 400).c_str(), b.substr(from, 400).c_str());
        Fault("the panel's own backup does not restore its configuration", static_cast<unsigned>(at));
    }
}
}  // namespace

void PrepareTarget()
{
    OwnBackup();
}

void MakeSeeds()
{
    const std::vector<uint8_t>& backup = OwnBackup();
    filefuzz::WriteSeed("backup", 0, backup);
    filefuzz::WriteSeed("configuration-text", 1, filefuzz::Text(BackupText(backup)));
    filefuzz::WriteSeed("start-configuration", 2, ConfigurationOf(backup));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    OwnBackup();
    if (size < 1)
        return 0;
    switch (data[0] % 3) {
    case 0:
        filefuzz::WriteBoardFile(kUpload, data + 1, size - 1);
        RunJob(2, 5, "FUZZ.CFG", 1);
        break;
    case 1:
        filefuzz::WriteBoardFile(kUpload, BackupOf(ConfigurationFile(data + 1, size - 1)));
        RunJob(2, 5, "FUZZ.CFG", 1);
        break;
    case 2:
        filefuzz::WriteBoardFile(kStartFile, data + 1, size - 1);
        RunJob(2, 5, "ZR5Config.TMP", 0);
        break;
    }
    RestoreOwnBackup();
    return 0;
}
