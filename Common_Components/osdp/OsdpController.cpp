/*
 * Keeps the configured readers in step with the engine that talks to them and tells the listener
 * what happens on the line. ApplyDefinitions adds, updates or removes readers in the engine; the
 * engine reports state changes through OnReaderStateChanged, which moves the address scan on or
 * brings a configured reader into service. m_lock guards the definitions, the scan address and the
 * started flag, while m_detailsLock is held only briefly around the details map. Stored
 * definitions are replaced by new objects, not edited in place, so a pointer handed out keeps its
 * content; details objects are shared and do change.
 */
#include "osdp/OsdpController.h"

#include <set>
#include "osdp/OsdpCodes.h"
#include "osdp/OsdpCommandComSet.h"
#include "osdp/OsdpCommandIdRequestReport.h"
#include "osdp/OsdpCommunication.h"
#include "osdp/OsdpImpl.h"
#include "osdp/OsdpReplyCom.h"
#include "osdp/OsdpReplyIdReport.h"
#include "osdp/OsdpSecureChannel.h"
#include "platform/BoardPath.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/TFileStreamParity.h"

const char* const OsdpController::kFileName = "OsdpReaders.DAT";

namespace {

// Guards only the pointer below; the manager has its own locks.
PThreadMutex g_instanceLock(false);
std::shared_ptr<OsdpController> g_instance;

bool InRange(const OsdpDefinition& d)
{
    // Reader numbers count from 0 here, so 0 to 15 pass; the log message shows them from 1.
    return d.address <= OsdpController::kHighestAddress && d.readerNumber < 16;
}

}  // namespace

// ---------------------------------------------------------------------------
// The process-wide instance

void OsdpController::CreateInstance(std::shared_ptr<IControllerWrapper> listener)
{
    MutexLocker lock(g_instanceLock);
    // A second call changes nothing, and the listener it brought is dropped.
    if (g_instance)
        return;
    auto transport = std::make_shared<OsdpCommunication>("com2:");
    auto engine = std::make_shared<OsdpImpl>(transport);
    g_instance = std::make_shared<OsdpController>(std::move(listener), engine);
}

std::shared_ptr<OsdpController> OsdpController::GetInstance()
{
    MutexLocker lock(g_instanceLock);
    return g_instance;
}

void OsdpController::DestroyInstance()
{
    std::shared_ptr<OsdpController> instance;
    {
        MutexLocker lock(g_instanceLock);
        // The pointer is taken out under the lock but stopped outside it, so GetInstance does not
        // block while the engine winds down. A caller that still holds the pointer keeps the
        // object alive after this.
        instance.swap(g_instance);
    }
    if (instance)
        instance->Stop();
}

OsdpController::OsdpController(std::shared_ptr<IControllerWrapper> listener, std::shared_ptr<OsdpImpl> engine)
    : m_listener(std::move(listener)), m_engine(std::move(engine)), m_detailsLock(false), m_lock(false)
{
}

OsdpController::~OsdpController()
{
    // The engine's threads call back into this object: they end first.
    if (m_engine) {
        m_engine->Stop();
        m_engine->ClearReplyCallback();
        m_engine->ClearStateCallback();
    }
}

// ---------------------------------------------------------------------------
// Start and stop

bool OsdpController::Initialize()
{
    {
        MutexLocker lock(m_lock);
        if (m_started)
            return true;
    }
    if (!m_engine)
        return false;
    if (m_listener) {
        std::shared_ptr<IControllerWrapper> listener = m_listener;
        // The callback holds its own reference to the listener, so the listener lives at least as
        // long as the callback is set.
        m_engine->SetReplyCallback([listener](std::shared_ptr<OsdpReply> reply) { listener->OnReply(reply); });
    }
    // This callback holds a bare this pointer, which is why Stop and the destructor clear it after
    // stopping the engine. Both callbacks are set before Start, so that no early reply or state
    // change is missed.
    m_engine->SetStateCallback(
        [this](uint8_t address, bool online, uint32_t baud) { OnReaderStateChanged(address, online, baud); });
    const bool running = m_engine->Start();
    MutexLocker lock(m_lock);
    m_started = running;
    if (!running)
        ZR5_LOG(3, "OSDP: the reader line did not open\n");
    return running;
}

void OsdpController::Stop()
{
    {
        MutexLocker lock(m_lock);
        if (!m_started)
            return;
        // Ends the scan first: a state change that still comes in for the scanned address then
        // only removes it and adds no further one.
        m_scanAddress = kScanEnd;
    }
    // Without the lock: the state-change threads that the engine waits for take it.
    m_engine->Stop();
    if (m_listener)
        m_engine->ClearReplyCallback();
    m_engine->ClearStateCallback();
    MutexLocker lock(m_lock);
    m_started = false;
}

bool OsdpController::IsStarted()
{
    MutexLocker lock(m_lock);
    return m_started;
}

void OsdpController::SetBaudRate(uint32_t baud)
{
    MutexLocker lock(m_lock);
    // Used for addresses that the scan adds from now on; configured readers take the rate of their
    // definition.
    m_baudRate = baud;
}

uint32_t OsdpController::GetBaudRate()
{
    MutexLocker lock(m_lock);
    return m_baudRate;
}

// ---------------------------------------------------------------------------
// Definitions and details

OsdpController::DefinitionList OsdpController::GetDefinitions()
{
    MutexLocker lock(m_lock);
    DefinitionList list;
    for (auto& entry : m_definitions)
        list.push_back(entry.second);
    return list;
}

// Returns null for an address that is not configured. The object is shared with the map, so a
// caller that wants to change it should work on a copy.
OsdpController::DefinitionPtr OsdpController::GetDefinition(uint8_t address)
{
    MutexLocker lock(m_lock);
    auto it = m_definitions.find(address);
    return it != m_definitions.end() ? it->second : nullptr;
}

std::shared_ptr<OsdpDeviceDetails> OsdpController::GetDeviceDetails(uint8_t address)
{
    return DetailsOf(address);
}

// Takes only the details lock, so it works both with and without m_lock held. Null means that the
// reader has not changed state since it was configured.
std::shared_ptr<OsdpDeviceDetails> OsdpController::DetailsOf(uint8_t address)
{
    MutexLocker lock(m_detailsLock);
    auto it = m_details.find(address);
    return it != m_details.end() ? it->second : nullptr;
}

size_t OsdpController::HasDefinitions()
{
    MutexLocker lock(m_lock);
    return m_definitions.size();
}

// True only when the reader confirms with the very rate asked for. No reply in time, or a reply of
// another type, leaves the cast null and gives false, so callers keep the old rate.
bool OsdpController::SendComSet(uint8_t address, uint8_t newAddress, uint32_t baud)
{
    auto reply = std::dynamic_pointer_cast<OsdpReplyCom>(
        m_engine->SendAndWait(std::make_shared<OsdpCommandComSet>(address, newAddress, baud), kReplyWaitMs));
    return reply && reply->Code() == OsdpCode::kCom && reply->BaudRate() == baud;
}

// The whole update runs under m_lock, including the waits for a rate change, so other callers may
// be held up. When an address occurs twice in the list, the second entry takes the update path and
// wins.
void OsdpController::ApplyDefinitions(const DefinitionList& definitions)
{
    if (definitions.empty()) {
        {
            MutexLocker lock(m_lock);
            m_engine->ClearReaders();
            m_definitions.clear();
            MutexLocker details(m_detailsLock);
            m_details.clear();
        }
        if (m_listener)
            m_listener->OnDefinitionsApplied();
        return;
    }
    {
        MutexLocker lock(m_lock);
        // Stops a running scan, since the addresses it treats as free may be configured below.
        m_scanAddress = kScanEnd;
        std::set<uint8_t> listed;
        for (const DefinitionPtr& offered : definitions) {
            DefinitionPtr given = offered;
            if (given && (given->readerNumber & OsdpDefinition::kReaderNumberClearRefused) != 0) {
                // Works on a copy so that the caller's object stays unchanged. The flag moves from
                // the reader number to the options before the range test, which needs the bare
                // number.
                given = std::make_shared<OsdpDefinition>(*offered);
                given->readerNumber &= static_cast<uint8_t>(~OsdpDefinition::kReaderNumberClearRefused);
                given->options |= OsdpDefinition::kOptionClearRefused;
            }
            if (!given || !InRange(*given)) {
                if (given)
                    ZR5_LOG(3, "OSDP: definition of address %u for reader %u refused\n", given->address,
                            given->readerNumber + 1u);
                continue;
            }
            auto definition = std::make_shared<OsdpDefinition>(*given);
            const uint8_t address = definition->address;
            listed.insert(address);
            auto it = m_definitions.find(address);
            if (it == m_definitions.end()) {
                // A new address keeps its options as offered, including the key-given flag; this
                // is how the flag survives a Save and Load.
                m_definitions[address] = definition;
                m_engine->AddReader(address, definition->baudRate);
                continue;
            }
            // The rate the reader answers at, once it was seen; else the stored one.
            std::shared_ptr<OsdpDeviceDetails> details = DetailsOf(address);
            // A reader seen at 9600 whose stored rate is 38400 is still addressed at 9600, so the
            // comparison must use the seen rate.
            const uint32_t current =
                details && details->baudRate != 0 ? details->baudRate : it->second->baudRate;
            // The command goes out at the old rate, and the engine switches only after the reader
            // has confirmed. Without a confirmation the new definition is stored all the same, and
            // the change is tried again when the reader next comes online.
            if (definition->baudRate != current && SendComSet(address, address, definition->baudRate)) {
                m_engine->SetReaderBaudRate(address, definition->baudRate);
                if (details)
                    details->baudRate = definition->baudRate;
            }
            // What the controller learnt of the reader stays with its address.
            definition->options = static_cast<uint8_t>(
                (definition->options & ~OsdpDefinition::kOptionKeyGiven) |
                (it->second->options & OsdpDefinition::kOptionKeyGiven));
            // Replaced only now, because the lines above need the old rate and options.
            it->second = definition;
            m_engine->ResetSequence(address);
            if (m_listener)
                m_listener->OnReaderIdentified(address, definition->serialNumber);
        }
        // Removes the readers that were not listed. A refused definition does not count as listed,
        // so its address is removed here if it was configured before.
        for (auto it = m_definitions.begin(); it != m_definitions.end();) {
            if (listed.count(it->first) != 0) {
                ++it;
                continue;
            }
            m_engine->RemoveReader(it->first);
            {
                MutexLocker details(m_detailsLock);
                m_details.erase(it->first);
            }
            it = m_definitions.erase(it);
        }
        ReportTrouble();
    }
    if (m_listener)
        m_listener->OnDefinitionsApplied();
}

// Call with m_lock held, as it reads m_definitions. It stays silent until each configured reader
// has reported once: with three definitions and two details entries nothing is sent. After that a
// single reader that is not online means trouble.
void OsdpController::ReportTrouble()
{
    if (!m_listener)
        return;
    bool trouble = false;
    {
        MutexLocker details(m_detailsLock);
        if (m_details.size() != m_definitions.size())
            return;
        for (auto& entry : m_details)
            if (!entry.second->online)
                trouble = true;
    }
    m_listener->OnReadersTrouble(trouble);
}

// ---------------------------------------------------------------------------
// Scan and state changes

uint8_t OsdpController::NextFreeAddress(uint8_t from)
{
    while (from < kScanEnd && m_definitions.count(from) != 0)
        ++from;
    return from < kScanEnd ? from : kScanEnd;
}

void OsdpController::StartScan()
{
    MutexLocker lock(m_lock);
    // Only one scan runs at a time. This adds just the first address; OnReaderStateChanged carries
    // the scan on from there.
    if (m_scanAddress != kScanEnd)
        return;
    m_scanAddress = NextFreeAddress(0);
    if (m_scanAddress != kScanEnd)
        m_engine->AddReader(m_scanAddress, m_baudRate);
}

uint8_t OsdpController::ScanAddress()
{
    MutexLocker lock(m_lock);
    return m_scanAddress;
}

// Runs under m_lock throughout, even while it waits for replies, so that definitions cannot change
// during a bring-up. An address without a definition is either the one being scanned or a leftover
// to be removed.
void OsdpController::OnReaderStateChanged(uint8_t address, bool online, uint32_t baud)
{
    MutexLocker lock(m_lock);
    auto found = m_definitions.find(address);
    if (found == m_definitions.end()) {
        if (address == m_scanAddress) {
            if (online && m_listener) {
                auto id = std::dynamic_pointer_cast<OsdpReplyIdReport>(
                    m_engine->SendAndWait(std::make_shared<OsdpCommandIdRequestReport>(address), kReplyWaitMs));
                const bool identified = id && id->Code() == OsdpCode::kPdId;
                // Serial number 0 tells the listener that something answers at this address but
                // did not identify itself.
                m_listener->OnReaderIdentified(address, identified ? id->SerialNumber() : 0);
            }
            // Whether or not a reader was found, the scanned address leaves the engine before the
            // next free one is added. After address 11 the search starts at 12, which ends the
            // scan.
            m_engine->RemoveReader(address);
            m_scanAddress = NextFreeAddress(static_cast<uint8_t>(address + 1));
            if (m_scanAddress != kScanEnd)
                m_engine->AddReader(m_scanAddress, m_baudRate);
        } else {
            m_engine->RemoveReader(address);
        }
        return;
    }
    // This reference keeps the object alive when MarkKeyGiven puts a marked copy in the map. The
    // listener below therefore gets the definition as it was before the marking.
    const DefinitionPtr definition = found->second;
    std::shared_ptr<OsdpDeviceDetails> details = DetailsOf(address);
    if (!details) {
        details = std::make_shared<OsdpDeviceDetails>();
        details->address = address;
        MutexLocker lockDetails(m_detailsLock);
        m_details[address] = details;
    }
    uint32_t onlineState = online ? IControllerWrapper::kOnline : IControllerWrapper::kOffline;
    if (online) {
        details->baudRate = baud;
        // Settings of an earlier session are dropped first, so the identity and capability
        // requests go out without a secure channel and without CRC.
        m_engine->SetSecureChannel(address, nullptr);
        m_engine->SetUseCrc(address, false);
        m_engine->SetClearRefused(address, false);
        if (details->ReadIdAndCapabilities(*m_engine)) {
            // A reader that checks the CRC gets it from here on.
            if (details->crcCapable)
                m_engine->SetUseCrc(address, true);
            // Needs the identity and capabilities just read, and comes before the local status so
            // that this request can already use the session.
            onlineState = BringUpSecureChannel(*definition, *details);
            details->ReadLocalStatus(*m_engine);
            // The rate changes last, after the other exchanges have run at the rate the reader
            // came online with.
            if (definition->baudRate != details->baudRate &&
                SendComSet(address, address, definition->baudRate)) {
                m_engine->SetReaderBaudRate(address, definition->baudRate);
                details->baudRate = definition->baudRate;
            }
        }
    }
    // A reader refused in clear counts as not online here, so ReportTrouble reports it as trouble.
    details->online = onlineState == IControllerWrapper::kOnline || onlineState == IControllerWrapper::kOnlineInClear;
    if (!m_listener)
        return;
    m_listener->OnReaderIdentified(address, details->serialNumber);
    m_listener->OnReaderStateChanged(*definition, onlineState);
    ReportTrouble();
}

// Call with m_lock held, because MarkKeyGiven changes the map. Only a failed setup of a reader
// already marked as having its key leads to the clear-refused or in-clear states.
uint32_t OsdpController::BringUpSecureChannel(const OsdpDefinition& definition, OsdpDeviceDetails& details)
{
    const uint8_t address = definition.address;
    const bool keyGiven = (definition.options & OsdpDefinition::kOptionKeyGiven) != 0;
    OsdpSecureChannel::SetupResult result = OsdpSecureChannel::SetupFailed;
    // A marked reader is tried even if it does not report the capability; otherwise it would miss
    // its session without a try. The last argument is true while the reader is not yet marked.
    if (details.secureChannelCapable || keyGiven)
        result = OsdpSecureChannel::Setup(*m_engine, address, details.cUid, !keyGiven);
    if (result != OsdpSecureChannel::SetupFailed) {
        if (!keyGiven)
            MarkKeyGiven(address);
        return IControllerWrapper::kOnline;
    }
    if (!keyGiven) {
        // A reader that never had its key from us runs in clear as before.
        if (details.secureChannelCapable)
            ZR5_LOG(3, "OSDP: reader %u has no secure channel\n", address);
        return IControllerWrapper::kOnline;
    }
    // A reader that was given its key and now has no session is not an
    // ordinary online reader: the host hears of it, and the definition says
    // whether it may work in clear.
    if ((definition.options & OsdpDefinition::kOptionClearRefused) != 0) {
        ZR5_LOG(3, "OSDP: reader %u: *secure channel failed*; clear operation refused, its replies are not used\n",
                address);
        m_engine->SetClearRefused(address, true);
        return IControllerWrapper::kOnlineClearRefused;
    }
    ZR5_LOG(3, "OSDP: reader %u: *secure channel failed*; it works in clear\n", address);
    return IControllerWrapper::kOnlineInClear;
}

void OsdpController::MarkKeyGiven(uint8_t address)
{
    auto it = m_definitions.find(address);
    if (it == m_definitions.end())
        return;
    // Marks a copy and swaps it in, since the old object may be in the hands of a GetDefinitions
    // caller. The listener is then told, still under m_lock, that a definition has changed.
    auto marked = std::make_shared<OsdpDefinition>(*it->second);
    marked->options |= OsdpDefinition::kOptionKeyGiven;
    it->second = marked;
    if (m_listener)
        m_listener->OnDefinitionLearnt();
}

// ---------------------------------------------------------------------------
// The definitions file

bool OsdpController::Save(const AnsiString& directory)
{
    const AnsiString path(BoardPath(std::string(directory.c_str()) + kFileName));
    // Takes the list before the file is opened, so m_lock is not held during the writing.
    const DefinitionList list = GetDefinitions();
    TFileStreamParity file(path, TFileStreamParity::modeCreate, false);
    if (!file.IsValidFile())
        return false;
    file.Seek(0, 0);
    // Records are raw memory images of OsdpDefinition. Storing the record size lets Load refuse a
    // file whose size differs from that of the present structure.
    const uint32_t header[2] = {kComponentType, kRecordSize};
    bool ok = file.Write(header, sizeof(header)) == sizeof(header);
    for (size_t i = 0; ok && i < list.size(); ++i)
        ok = file.Write(list[i].get(), kRecordSize) == kRecordSize;
    // Closed even after a failed write, and a failed close also counts as a failed save.
    const bool closed = file.Close();
    if (!ok || !closed)
        ZR5_LOG(3, "OSDP: %s *failed to save*\n", path.c_str());
    return ok && closed;
}

// Reads the whole file before anything is applied, so a file refused halfway leaves the present
// readers as they are.
bool OsdpController::Load(const AnsiString& directory)
{
    const AnsiString path(BoardPath(std::string(directory.c_str()) + kFileName));
    DefinitionList list;
    {
        TFileStreamParity file(path, TFileStreamParity::modeRead, false);
        const unsigned long long payload = file.GetFileLengthWithoutChecksumParity();
        // The header and whole records only: anything else is a damaged file.
        if (!file.IsValidFile() || payload < 8 || (payload - 8) % kRecordSize != 0) {
            ZR5_LOG(3, "OSDP: %s refused\n", path.c_str());
            return false;
        }
        uint32_t header[2] = {0, 0};
        if (file.Read(header, sizeof(header)) != static_cast<int>(sizeof(header)) || header[0] != kComponentType ||
            header[1] != kRecordSize) {
            ZR5_LOG(3, "OSDP: %s has a wrong header\n", path.c_str());
            return false;
        }
        // Three records mean a payload of 8 + 3 * kRecordSize. A payload of exactly 8 is valid and
        // gives an empty list, which removes every reader.
        for (unsigned long long n = (payload - 8) / kRecordSize; n > 0; --n) {
            auto definition = std::make_shared<OsdpDefinition>();
            if (file.Read(definition.get(), kRecordSize) != static_cast<int>(kRecordSize))
                return false;
            list.push_back(definition);
        }
    }
    // The file object is already gone here, so the listener may save the definitions when it is
    // called.
    ApplyDefinitions(list);
    return true;
}
