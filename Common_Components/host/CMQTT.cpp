/*
 * Connects the controller to an MQTT broker, publishes its stored events as numbered messages and
 * runs the commands that arrive. StartThread runs Start on a thread of its own: it creates the
 * client, obtains credentials if none are stored, connects with them and then cycles in RunLink
 * until Stop. The library's callbacks run on other threads and reach that thread through the
 * connection state, the texts under m_stateLock and the pack fields under m_deliveryLock. One
 * event pack is under way at a time; it leaves the event buffer when its messages are confirmed
 * and is read again after a failure. The broker configuration has to be set before the thread
 * starts, because Start copies address and client id once.
 */
#include "host/CMQTT.h"

#include <MQTTProperties.h>
#include <MQTTReasonCodes.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include "core/CController.h"
#include "core/CEventBuffer.h"
#include "host/CCoreProtocol.h"
#include "host/HostCommandHelpers.h"
#include "host/HostMessage.h"
#include "host/HostProtocolState.h"
#include "platform/BoundedMemory.h"
#include "platform/DebugLog.h"
#include "platform/MutexLocker.h"
#include "platform/WinApi.h"

namespace {
const char kProvisioningUser[] = "tembra-controller-initialization";
const char kOnline[] = "Online";
const char kOffline[] = "Offline";
// A pack the broker did not take is tried again after this pause.
const unsigned kRetryPauseMs = 1000;
// How long closing the connection waits for the broker.
const unsigned kCloseWaitMs = 500;

// Copies a text of at most sourceSize bytes (not necessarily terminated)
// into a field of fieldSize bytes: cut to fit, zeros up to the width.
void CopyText(char* field, unsigned fieldSize, const char* source, unsigned sourceSize)
{
    // The zeros written first supply the terminator, and the copy leaves at least one of them: a
    // 4-byte field given "abcd" holds "abc". A null source just clears the field.
    kmemset_s(field, fieldSize, 0, fieldSize);
    if (source == nullptr || fieldSize == 0)
        return;
    unsigned n = 0;
    while (n < sourceSize && n + 1 < fieldSize && source[n] != '\0')
        ++n;
    kmemcpy_s(field, fieldSize, source, n);
}

// A text into a record field: up to the full width, zeros behind it.
void CopyField(char* field, unsigned fieldSize, const char* source, unsigned sourceSize)
{
    // Differs from CopyText in using the last byte too: a 4-byte field given "abcd" holds all four
    // and no NUL. Readers of such a field must limit themselves to its width.
    kmemset_s(field, fieldSize, 0, fieldSize);
    unsigned n = 0;
    while (n < sourceSize && n < fieldSize && source[n] != '\0')
        ++n;
    kmemcpy_s(field, fieldSize, source, n);
}

// The width is deduced from the array, so a bare pointer does not compile here. Null or an empty
// text clears the whole field.
template <size_t N>
void SetText(char (&field)[N], const char* text)
{
    CopyText(field, N, text, text != nullptr ? static_cast<unsigned>(strlen(text)) : 0u);
}

// Written byte by byte, low byte first, so the result does not depend on the processor's byte
// order: 0x0102 becomes 02 01 and six zeros.
void PutLe64(uint8_t* p, uint64_t v)
{
    for (unsigned i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLe64(const uint8_t* p)
{
    uint64_t v = 0;
    // Each byte is widened before the shift; shifting a plain int by 32 or more would be
    // undefined.
    for (unsigned i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

const char* TypeName(CloudPublishType type)
{
    switch (type) {
    case kPublishAcknowledge:
        return "MQTT_PUBLISH_ACKNOWLEDGE";
    case kPublishEvent:
        return "MQTT_PUBLISH_EVENT";
    case kPublishBirth:
        return "MQTT_PUBLISH_BIRTH";
    }
    // Reached for a value outside the listed types.
    return "MQTT_PUBLISH";
}


bool IsTlsUri(const char* uri)
{
    // Matches the two encrypted schemes that SetBrokerConfiguration can write; the comparison is
    // case-sensitive.
    return strncmp(uri, "ssl://", 6) == 0 || strncmp(uri, "wss://", 6) == 0;
}

const char* OrNull(const std::string& text)
{
    // The TLS options take null as not set, while an empty text would count as a file name. The
    // pointer is valid only as long as the string it came from is unchanged.
    return text.empty() ? nullptr : text.c_str();
}
}  // namespace

CMQTT::CMQTT(CCoreProtocol* protocol)
    : m_protocol(protocol),
      m_eventBuffer(kBufferSize, 0),
      m_publishBuffer(kBufferSize, 0),
      m_bufferSize(kBufferSize),
      m_sequenceId(0),
      m_client(nullptr),
      m_packOpen(false),
      m_packBroken(false),
      m_retryAfter(0),
      m_thread(),
      m_threadStarted(false)
{
    // A zeroed record has provisioned at 0, so the link counts as unprovisioned until
    // SetBrokerConfiguration supplies a record.
    kmemset_s(&m_record, sizeof(m_record), 0, sizeof(m_record));
}

CMQTT::~CMQTT()
{
    // Stop joins the link thread first; only then can the client be destroyed without that thread
    // still using it.
    Stop();
    CloseClient();
}

void CMQTT::SetBrokerConfiguration(const _VarlixSystem& record)
{
    MutexLocker lock(m_stateLock);
    m_record = record;
    const VarlixCloudBlock& cloud = record.cloud;
    // One byte longer than the record's field, which may be filled to its full width without a
    // terminator.
    char host[sizeof(cloud.brokerHost) + 1];
    CopyText(host, sizeof(host), cloud.brokerHost, sizeof(cloud.brokerHost));
    unsigned type = cloud.uriType;
    if (cloud.brokerPort == 443)
        type = 2;
    const char* scheme = type == 1 ? "ssl://" : type == 2 ? "wss://" : "tcp://";
    snprintf(m_state.brokerUri, sizeof(m_state.brokerUri), "%s%s:%d", scheme, host, cloud.brokerPort);
    CopyText(m_state.macText, sizeof(m_state.macText), record.eth0Mac, sizeof(record.eth0Mac));
    // This text becomes the MQTT client id and the CtrlMAC property, with colons throughout:
    // "00-1A" turns into "00:1A".
    for (char& c : m_state.macText)
        if (c == '-')
            c = ':';
    CopyText(m_state.serialText, sizeof(m_state.serialText), cloud.serialNumber, sizeof(cloud.serialNumber));
    ZR5_LOG(5, "cloud broker %s, client %s\n", m_state.brokerUri, m_state.macText);
}

// Connect copies these settings each time it is called, so a change takes effect with its next
// call and not on a connection already open.
void CMQTT::SetTlsSettings(const CloudTlsSettings& tls)
{
    MutexLocker lock(m_stateLock);
    m_state.tls = tls;
}

// Set this before StartThread, since the link thread reads the function without a lock. Without a
// writer, provisioning cannot be completed.
void CMQTT::SetCloudBlockWriter(std::function<bool(const VarlixCloudBlock&)> writer)
{
    m_writeCloudBlock = std::move(writer);
}

bool CMQTT::StartThread()
{
    // Stays set after the thread has ended by itself, so a new start needs a call of Stop first,
    // which joins the old thread.
    if (m_threadStarted)
        return false;
    // Both flags are set before the thread exists. A thread that ends quickly clears m_running
    // itself, and setting it afterwards would leave it true for good.
    m_stopping = false;
    m_running = true;
    if (pthread_create(&m_thread, nullptr, &CMQTT::ThreadEntry, this) != 0) {
        m_running = false;
        ZR5_LOG(3, "the cloud link thread did not start\n");
        return false;
    }
    m_threadStarted = true;
    return true;
}

void* CMQTT::ThreadEntry(void* self)
{
    CMQTT* link = static_cast<CMQTT*>(self);
    link->Start();
    link->m_running = false;
    return nullptr;
}

void CMQTT::Stop()
{
    {
        // Flag and broadcast share the lock with WaitStopping, so a waiter cannot test the flag,
        // miss the broadcast and then sleep its full time.
        MutexLocker lock(m_stopLock);
        m_stopping = true;
        m_stopCondition.Broadcast();
    }
    // The lock is released by now, because the link thread needs it to leave WaitStopping. Calling
    // Stop on the link thread itself would make the thread join itself.
    if (m_threadStarted) {
        pthread_join(m_thread, nullptr);
        m_threadStarted = false;
    }
}

// A pause that Stop can cut short. The wait is not repeated after an early wakeup: the pause is
// then merely shorter, and the returned flag is still right.
bool CMQTT::WaitStopping(unsigned ms)
{
    MutexLocker lock(m_stopLock);
    if (!m_stopping)
        m_stopCondition.TimedWait(m_stopLock, ms);
    return m_stopping;
}

// Waits without a time limit until the state is reached or Stop is called; false means stopped.
bool CMQTT::WaitForState(bool wantConnected)
{
    for (;;) {
        // For a connection the state set by the callback is enough. For a disconnection either
        // sign will do: the state has changed, or the library no longer reports a connection.
        const bool connected = m_state.connectionState.load() == kCloudConnected &&
                               (wantConnected || (m_client != nullptr && MQTTAsync_isConnected(m_client)));
        if (connected == wantConnected)
            return true;
        if (WaitStopping(kCycleMs))
            return false;
    }
}

bool CMQTT::IsProvisioned() const
{
    MutexLocker lock(m_stateLock);
    return m_record.cloud.provisioned != 0;
}

// Turns the credentials that LogProperties collected into the stored cloud block. The record in
// memory changes only after the writer has succeeded, so after a failure IsProvisioned still
// answers false and Start leaves the link off.
bool CMQTT::SaveProvisioning()
{
    VarlixCloudBlock block;
    {
        MutexLocker lock(m_stateLock);
        if (m_state.customerId[0] == '\0' || m_state.deviceId[0] == '\0' || m_state.password[0] == '\0') {
            ZR5_LOG(3, "the cloud service gave no credentials; the controller stays unprovisioned\n");
            return false;
        }
        block = m_record.cloud;
        // The stored fields may use their full width without a terminator, hence CopyField;
        // UseStoredCredentials reads them back limited by their size.
        CopyField(block.userName, sizeof(block.userName), m_state.userName, sizeof(m_state.userName));
        CopyField(block.password, sizeof(block.password), m_state.password, sizeof(m_state.password));
        CopyField(block.deviceId, sizeof(block.deviceId), m_state.deviceId, sizeof(m_state.deviceId));
        CopyField(block.customerId, sizeof(block.customerId), m_state.customerId, sizeof(m_state.customerId));
        block.provisioned = 1;
    }
    // Called without m_stateLock, so a slow writer does not hold up the callbacks and may itself
    // call SetBrokerConfiguration.
    if (!m_writeCloudBlock || !m_writeCloudBlock(block)) {
        ZR5_LOG(3, "the cloud credentials could not be stored; the controller stays unprovisioned\n");
        return false;
    }
    MutexLocker lock(m_stateLock);
    m_record.cloud = block;
    ZR5_LOG(5, "cloud provisioning stored: customer %s, device %s\n", m_state.customerId, m_state.deviceId);
    return true;
}

// The caller holds m_stateLock and has filled in the device id. Device "d7" gets the command topic
// "tembrav1/ctrl/NCMD/d7".
void CMQTT::BuildTopics()
{
    const char* device = m_state.deviceId;
    snprintf(m_state.birthTopic, sizeof(m_state.birthTopic), "%s/%s", "tembrav1/ctrl/NBIRTH", device);
    snprintf(m_state.deathTopic, sizeof(m_state.deathTopic), "%s/%s", "tembrav1/ctrl/NDEATH", device);
    snprintf(m_state.commandTopic, sizeof(m_state.commandTopic), "%s/%s", "tembrav1/ctrl/NCMD", device);
    snprintf(m_state.dataTopic, sizeof(m_state.dataTopic), "%s/%s", "tembrav1/ctrl/NDATA", device);
    snprintf(m_state.eventTopic, sizeof(m_state.eventTopic), "%s/%s", "tembrav1/ctrl/NEVENT", device);
}

// The whole life of the link, run on the link thread. The same client serves two connections in
// turn: one to fetch credentials, if none are stored, and the working one.
void CMQTT::Start()
{
    MQTTAsync_setTraceCallback(&CMQTT::onTrace);
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_SEVERE);
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer5;
    // Lets the library accept messages while the connection is down and hold up to 100 of them.
    create.sendWhileDisconnected = 1;
    create.maxBufferedMessages = 100;
    create.MQTTVersion = MQTTVERSION_5;
    create.restoreMessages = 1;
    create.persistQoS0 = 1;
    // Copied under the lock, because the configuration can be replaced from another thread while
    // the client is being created.
    char uri[sizeof(m_state.brokerUri)];
    char clientId[sizeof(m_state.macText)];
    {
        MutexLocker lock(m_stateLock);
        kmemcpy_s(uri, sizeof(uri), m_state.brokerUri, sizeof(m_state.brokerUri));
        kmemcpy_s(clientId, sizeof(clientId), m_state.macText, sizeof(m_state.macText));
    }
    // With no persistence store, messages queued in the library do not survive a restart. Events
    // do not rely on it: they are acknowledged in the event buffer only after confirmation.
    int rc = MQTTAsync_createWithOptions(&m_client, uri, clientId, MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
    if (rc != MQTTASYNC_SUCCESS) {
        ZR5_LOG(3, "cloud link: no MQTT client for %s: %s\n", uri, MQTTAsync_strerror(rc));
        // A null client turns Connect, Publish and CloseClient into calls that do nothing.
        m_client = nullptr;
        return;
    }
    // The library wants its callbacks set before the first connect. The delivery callback stays
    // null, because confirmations arrive through the options of each single message.
    rc = MQTTAsync_setCallbacks(m_client, this, &CMQTT::onConnectionLost, &CMQTT::onMessageArrived, nullptr);
    if (rc != MQTTASYNC_SUCCESS)
        ZR5_LOG(3, "cloud link: callbacks not set: %s\n", MQTTAsync_strerror(rc));
    {
        MutexLocker lock(m_stateLock);
        // Empty topics keep the provisioning connection silent: Connect then sets no will, and
        // onConnect5 neither subscribes nor publishes. BuildTopics fills them in for the working
        // connection.
        SetText(m_state.userName, "");
        SetText(m_state.password, "");
        SetText(m_state.birthTopic, "");
        SetText(m_state.deathTopic, "");
        SetText(m_state.commandTopic, "");
        SetText(m_state.dataTopic, "");
        SetText(m_state.eventTopic, "");
    }
    kmemset_s(m_eventBuffer.data(), m_bufferSize, 0, m_bufferSize);

    // Logs in under the provisioning user. The service answers with user properties, from which
    // LogProperties takes the password, customer id and device id.
    if (!IsProvisioned()) {
        {
            MutexLocker lock(m_stateLock);
            SetText(m_state.userName, kProvisioningUser);
            SetText(m_state.password, m_state.macText);
        }
        ZR5_LOG(5, "cloud link: provisioning the controller\n");
        Connect();
        if (WaitForState(true)) {
            MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer5;
            options.onSuccess5 = &CMQTT::onDisconnect5;
            options.context = this;
            rc = MQTTAsync_disconnect(m_client, &options);
            if (rc != MQTTASYNC_SUCCESS)
                ZR5_LOG(3, "cloud link: disconnect refused: %s\n", MQTTAsync_strerror(rc));
            // The first connection has to be gone before the same client can connect again, and
            // the disconnect answer may carry properties as well.
            if (WaitForState(false))
                SaveProvisioning();
        }
    }
    // Asked again, because SaveProvisioning may just have set the flag.
    if (!IsProvisioned()) {
        ZR5_LOG(3, "cloud link: the controller is not provisioned; the cloud link stays off\n");
        CloseClient();
        return;
    }
    UseStoredCredentials();
    Connect();
    // False means that Stop came while waiting; the client is then only closed.
    if (WaitForState(true))
        RunLink();
    CloseClient();
}

// The order matters: the topics need the device id, and the user name needs both ids. Customer
// "c1" and device "d7" log in as "tembra-controller-c1-d7".
void CMQTT::UseStoredCredentials()
{
    MutexLocker lock(m_stateLock);
    const VarlixCloudBlock& cloud = m_record.cloud;
    CopyText(m_state.password, sizeof(m_state.password), cloud.password, sizeof(cloud.password));
    CopyText(m_state.customerId, sizeof(m_state.customerId), cloud.customerId, sizeof(cloud.customerId));
    CopyText(m_state.deviceId, sizeof(m_state.deviceId), cloud.deviceId, sizeof(cloud.deviceId));
    BuildTopics();
    SetText(m_state.willPayload, kOffline);
    snprintf(m_state.userName, sizeof(m_state.userName), "tembra-controller-%s-%s", m_state.customerId,
             m_state.deviceId);
}

void CMQTT::RunLink()
{
    while (!Stopping()) {
        // ServeDeliveries stands first because it has to settle a finished or broken pack even
        // while disconnected; false means that one is still under way. The signed difference copes
        // with the tick counter's wrap: at 0xFFFFFFF0 with a retry time of 0x10 it is -32, so the
        // pause goes on.
        if (ServeDeliveries() && ConnectionState() == kCloudConnected &&
            static_cast<int32_t>(GetTickCount() - m_retryAfter) >= 0)
            PublishPendingAnswers();
        if (WaitStopping(kCycleMs))
            break;
    }
}

// Sends at most one thing per cycle, in fixed order: stored events, then a component status
// answer, then a part of the card list. A steady flow of events therefore holds the other two
// back.
void CMQTT::PublishPendingAnswers()
{
    uint8_t* pack = m_eventBuffer.data();
    if (m_protocol == nullptr)
        return;
    // Only event packs are tracked, since only they have something to acknowledge or rewind in the
    // event buffer.
    if (m_protocol->PackEvents(pack, HostMessage::kMaxEventPack)) {
        PrepareEventsForDelivery(true);
        return;
    }
    bool publish = false;
    bool cardList = false;
    {
        // Held while the host state is read and the message is built, and released before anything
        // is published.
        std::unique_ptr<MutexLocker> lock = LockComponents();
        HostProtocolState& state = m_protocol->HostState();
        if (state.status.pending) {
            // A request that yields no message is cleared; left pending, it would be tried in
            // every cycle and keep the card list from its turn.
            if (m_protocol->ProcessComponentStatusRequest(pack, HostMessage::kMaxEventPack))
                publish = true;
            else
                kmemset_s(&state.status, sizeof(state.status), 0, sizeof(state.status));
        } else if (state.cardListRequested) {
            // Built one byte in, leaving byte 0 for the pack's total size, which includes that
            // byte: a message of 20 bytes gives 21. The limit keeps the total within
            // kMaxEventPack.
            const unsigned n = m_protocol->BuildCardListMessage(pack + 1);
            if (n != 0 && n < HostMessage::kMaxEventPack) {
                pack[0] = static_cast<uint8_t>(n + 1);
                publish = true;
                cardList = true;
            }
        }
    }
    if (publish)
        PrepareEventsForDelivery(false);
    if (cardList) {
        // The list goes on with the next message; a finished list ends.
        std::unique_ptr<MutexLocker> lock = LockComponents();
        HostProtocolState& state = m_protocol->HostState();
        state.cardListProduced = 0;
        if (state.cardListComplete)
            ClearCardListFields(state);
    }
}

// Splits a pack into single MQTT messages. Byte 0 is the total, then each message has a code byte
// and a length that counts itself and the data. In a pack of 8 bytes, a message at 1 with length 4
// covers bytes 1 to 5, and the next one at 6 with length 1 ends the pack.
void CMQTT::PrepareEventsForDelivery(bool trackDelivery)
{
    const uint8_t* pack = m_eventBuffer.data();
    const unsigned total = pack[0];
    if (trackDelivery) {
        MutexLocker lock(m_deliveryLock);
        // Opened before the first message goes out, because OnEventDelivered ignores confirmations
        // while no pack is open. ServeDeliveries runs on this same thread, so it cannot find the
        // set empty halfway through.
        m_packOpen = true;
        m_packBroken = false;
        m_awaited.clear();
    }
    char topic[sizeof(m_state.eventTopic)];
    {
        MutexLocker lock(m_stateLock);
        kmemcpy_s(topic, sizeof(topic), m_state.eventTopic, sizeof(m_state.eventTopic));
    }
    unsigned position = 1;
    while (position + 2 <= total) {
        const uint8_t code = pack[position] & HostMessage::kCodeMask;
        const unsigned length = pack[position + 1];
        if (code == 0)
            break;
        const unsigned size = length + 1;
        if (position + size > total) {
            ZR5_LOG(3, "cloud link: an event pack ends inside message %u\n", code);
            break;
        }
        // Numbers run on across packs and repeated attempts. A late confirmation from an earlier
        // attempt thus matches nothing in the new set.
        const uint64_t sequence = m_sequenceId++;
        if (length != 0) {
            uint8_t* payload = m_publishBuffer.data();
            PutLe64(payload, sequence);
            kmemcpy_s(payload + kSequenceIdSize, m_bufferSize - kSequenceIdSize, pack + position, size);
            if (trackDelivery) {
                // Entered before Publish: the confirmation can arrive on a library thread before
                // Publish returns, and a number added after that would be awaited forever.
                MutexLocker lock(m_deliveryLock);
                m_awaited.insert(sequence);
            }
            Publish(m_client, topic, size + kSequenceIdSize, payload, kPublishEvent, trackDelivery);
        }
        position += size;
    }
}

// Settles the open pack and returns true when a new one may be read. The decision is made under
// the lock; the event buffer is touched after it is released.
bool CMQTT::ServeDeliveries()
{
    bool acknowledge = false;
    bool rewind = false;
    {
        MutexLocker lock(m_deliveryLock);
        if (!m_packOpen)
            return true;
        // Tested before the empty set: if a pack was marked broken and all its numbers were
        // confirmed as well, it is sent again. Events may therefore reach the broker twice.
        if (m_packBroken) {
            rewind = true;
        } else if (m_awaited.empty()) {
            acknowledge = true;
        } else {
            return false;
        }
        // Closing the pack makes callbacks that still arrive for it harmless: they neither mark
        // nor erase anything.
        m_packOpen = false;
        m_packBroken = false;
        m_awaited.clear();
    }
    CEventBuffer* events = m_protocol != nullptr ? m_protocol->EventBuffer() : nullptr;
    if (events == nullptr)
        return true;
    if (rewind) {
        // The next PackEvents reads the same events again, including those of the pack that were
        // confirmed, and they go out under new sequence numbers.
        events->RewindRead();
        m_retryAfter = static_cast<uint32_t>(GetTickCount()) + kRetryPauseMs;
        ZR5_LOG(4, "cloud link: events not confirmed by the broker are kept for a new attempt\n");
    } else if (acknowledge && !events->AcknowledgeRead()) {
        ZR5_LOG(3, "cloud link: confirmed events could not be removed from the event buffer\n");
    }
    return true;
}

// Only sets a mark, since it is also called on library threads; the rewind is left to
// ServeDeliveries on the link thread. Repeated calls for one pack log once.
void CMQTT::MarkPackBroken(const char* why)
{
    MutexLocker lock(m_deliveryLock);
    if (m_packOpen && !m_packBroken) {
        m_packBroken = true;
        ZR5_LOG(4, "cloud link: event pack not delivered (%s)\n", why);
    }
}

void CMQTT::OnEventDelivered(uint64_t sequenceId)
{
    MutexLocker lock(m_deliveryLock);
    // Erasing a number that is not in the set does nothing, so duplicate confirmations do no harm.
    if (m_packOpen)
        m_awaited.erase(sequenceId);
}

bool CMQTT::Publish(MQTTAsync client, const char* topic, unsigned length, const void* payload, CloudPublishType type,
                    bool trackDelivery)
{
    // The topics are empty until BuildTopics has run, so nothing can be published before then.
    if (client == nullptr || topic == nullptr || topic[0] == '\0' || payload == nullptr)
        return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    char hex[3 * 300 + 1];
    unsigned used = 0;
    // Each byte takes three characters, and the terminator needs one more. 901 characters hold 300
    // bytes; a longer payload is cut in the log only.
    for (unsigned i = 0; i < length && used + 4 <= sizeof(hex); ++i)
        used += static_cast<unsigned>(snprintf(hex + used, sizeof(hex) - used, "%02X ", bytes[i]));
    hex[used] = '\0';
    ZR5_LOG(5, "%s: SequenceId = %llu: %s\n", TypeName(type),
            static_cast<unsigned long long>(length >= kSequenceIdSize ? GetLe64(bytes) : 0), hex);
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.context = this;
    // Protocol version 5 reports through its own pair of callbacks. Success is requested only for
    // tracked messages, because nobody waits for the others; failure is always reported.
    if (m_state.mqttVersion == MQTTVERSION_5) {
        options.onSuccess5 = trackDelivery ? &CMQTT::onPublishSuccess5 : nullptr;
        options.onFailure5 = &CMQTT::onPublishFailure5;
    } else {
        options.onFailure = &CMQTT::onPublishFailure;
    }
    // The library copies the payload during this call, so PrepareEventsForDelivery can fill the
    // same buffer with the next message straight away.
    const int rc = MQTTAsync_send(client, topic, static_cast<int>(length), payload, m_state.qos, m_state.retained,
                                  &options);
    if (rc != MQTTASYNC_SUCCESS) {
        ZR5_LOG(3, "cloud link: %s on %s not sent: %s\n", TypeName(type), topic, MQTTAsync_strerror(rc));
        // No callback follows a refused send. Without the mark the number would stay in the
        // awaited set and no further pack would be sent.
        if (trackDelivery)
            MarkPackBroken("not sent");
        return false;
    }
    return true;
}

// A command is a sequence id followed by one host message. The reply repeats the id and adds one
// byte, 0 for done and 1 for failed, so that the sender can match it.
bool CMQTT::ProcessCommand(const uint8_t* payload, unsigned size)
{
    // Without an id there is nothing to reply to, so this is the one refusal that sends no answer.
    if (payload == nullptr || size < kSequenceIdSize) {
        ZR5_LOG(3, "cloud link: command of %u bytes refused: no sequence id\n", size);
        return false;
    }
    const uint64_t sequence = GetLe64(payload);
    const uint8_t* message = payload + kSequenceIdSize;
    const unsigned n = size - kSequenceIdSize;
    // Starts as failed, so each refusal below is answered without further steps.
    uint8_t status = 1;
    unsigned messageSize = 0;
    unsigned zeroExtendTo = 0;
    if (n == 0 || n > HostMessage::kMaxMessage) {
        ZR5_LOG(3, "cloud link: command %llu refused: %u message bytes\n", static_cast<unsigned long long>(sequence),
                n);
    } else if (!HostMessageIncomingSize(message, n, &messageSize, &zeroExtendTo) || messageSize != n) {
        ZR5_LOG(3, "cloud link: command %llu refused: its length does not match its %u bytes\n",
                static_cast<unsigned long long>(sequence), n);
    } else {
        // A message shorter than its table length runs as if zero-filled.
        uint8_t work[HostMessage::kMaxMessage + 2] = {};
        kmemcpy_s(work, sizeof(work), message, n);
        // With 5 bytes received and a table length of 8, the command runs with 8 bytes, the last
        // three being 0.
        const unsigned executeSize = zeroExtendTo > n ? zeroExtendTo : n;
        uint8_t answer[HostMessage::kMaxMessage + 4] = {};
        // Nonzero from ExecuteCommand means success, the reverse of the status byte. The answer
        // buffer is not sent back.
        if (m_protocol != nullptr && m_protocol->ExecuteCommand(work, executeSize, 0, answer) != 0)
            status = 0;
        else
            ZR5_LOG(4, "cloud link: command %llu (code %u) failed\n", static_cast<unsigned long long>(sequence),
                    message[0] & HostMessage::kCodeMask);
    }
    uint8_t reply[kSequenceIdSize + 1];
    PutLe64(reply, sequence);
    reply[kSequenceIdSize] = status;
    char topic[sizeof(m_state.dataTopic)];
    {
        MutexLocker lock(m_stateLock);
        kmemcpy_s(topic, sizeof(topic), m_state.dataTopic, sizeof(m_state.dataTopic));
    }
    // Not tracked, so a lost acknowledgement is not repeated and does not disturb an open event
    // pack.
    Publish(m_client, topic, sizeof(reply), reply, kPublishAcknowledge, false);
    return status == 0;
}

// Starts one connection attempt and returns without waiting for it. The link thread calls it, and
// so do the callbacks after a lost or failed connection, so it takes fresh copies of all texts
// under the lock.
bool CMQTT::Connect()
{
    if (m_client == nullptr)
        return false;
    // The library copies what it keeps of the options.
    std::string user;
    // The options below hold plain pointers into these strings and into tls, which must therefore
    // stay unchanged until MQTTAsync_connect has returned.
    std::string password;
    std::string deathTopic;
    std::string mac;
    std::string serial;
    std::string uri;
    CloudTlsSettings tls;
    int expiry;
    {
        MutexLocker lock(m_stateLock);
        user = m_state.userName;
        password = m_state.password;
        deathTopic = m_state.deathTopic;
        mac = m_state.macText;
        serial = m_state.serialText;
        uri = m_state.brokerUri;
        tls = m_state.tls;
        expiry = m_state.messageExpiry;
    }
    const bool version5 = m_state.mqttVersion == MQTTVERSION_5;
    // The two initializers set different structure defaults for MQTT 5 and the older protocol, so
    // the matching one has to be the starting point.
    MQTTAsync_connectOptions options5 = MQTTAsync_connectOptions_initializer5;
    MQTTAsync_connectOptions options3 = MQTTAsync_connectOptions_initializer;
    MQTTAsync_connectOptions& options = version5 ? options5 : options3;
    options.keepAliveInterval = m_state.keepAlive;
    options.username = user.c_str();
    options.password = password.c_str();
    options.MQTTVersion = version5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1;
    // Each protocol version has its own field for this. A clean start makes the broker forget
    // earlier subscriptions, which is why onConnect5 subscribes anew.
    if (version5)
        options.cleanstart = 1;
    else
        options.cleansession = 1;
    // The library repeats broken connections by itself, at intervals between 1 and 60 seconds.
    options.automaticReconnect = 1;
    options.minRetryInterval = 1;
    options.maxRetryInterval = 60;
    options.connectTimeout = 30;
    options.context = this;
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    // The broker publishes this will when the connection breaks off without a proper disconnect.
    // During provisioning the topic is empty and no will is set.
    if (!deathTopic.empty()) {
        will.topicName = deathTopic.c_str();
        will.message = kOffline;
        will.qos = m_state.willQos;
        will.retained = m_state.willRetained;
        options.will = &will;
    }
    MQTTProperties properties = MQTTProperties_initializer;
    // MQTTProperties_add copies name and value, so a temporary string such as the one for
    // CtrlModel may be passed. The casts only satisfy the structure's types; the texts are not
    // written to.
    auto addUser = [&properties](const char* name, const std::string& value) {
        MQTTProperty p;
        memset(&p, 0, sizeof(p));
        p.identifier = MQTTPROPERTY_CODE_USER_PROPERTY;
        p.value.data.data = const_cast<char*>(name);
        p.value.data.len = static_cast<int>(strlen(name));
        p.value.value.data = const_cast<char*>(value.c_str());
        p.value.value.len = static_cast<int>(value.size());
        MQTTProperties_add(&properties, &p);
    };
    if (version5) {
        addUser("CtrlMAC", mac);
        addUser("CtrlModel", "ZR-5");
        addUser("CtrlSerial", serial);
        if (expiry > 0) {
            MQTTProperty p;
            memset(&p, 0, sizeof(p));
            p.identifier = MQTTPROPERTY_CODE_MESSAGE_EXPIRY_INTERVAL;
            p.value.integer4 = static_cast<unsigned>(expiry);
            MQTTProperties_add(&properties, &p);
        }
        options.connectProperties = &properties;
        options.onSuccess5 = &CMQTT::onConnect5;
        options.onFailure5 = &CMQTT::onConnectFailure5;
    } else {
        options.onSuccess = &CMQTT::onConnect;
        options.onFailure = &CMQTT::onConnectFailure;
    }
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    // The TLS options are attached only for an encrypted scheme. Settings left empty are passed as
    // null.
    if (IsTlsUri(uri.c_str())) {
        ssl.trustStore = OrNull(tls.trustStore);
        ssl.CApath = OrNull(tls.caPath);
        ssl.keyStore = OrNull(tls.keyStore);
        ssl.privateKey = OrNull(tls.privateKey);
        ssl.privateKeyPassword = OrNull(tls.privateKeyPassword);
        ssl.enabledCipherSuites = OrNull(tls.cipherList);
        // The broker must present a valid certificate, and verify adds the check that it matches
        // the host name. The default trust store counts alongside the configured one.
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        ssl.disableDefaultTrustStore = 0;
        ssl.ssl_error_cb = &CMQTT::onSSLError;
        ssl.ssl_error_context = this;
        ssl.ssl_psk_cb = &CMQTT::onPSKAuth;
        ssl.ssl_psk_context = this;
        options.ssl = &ssl;
    }
    const bool again = m_state.connectionState.load() == kCloudConnectionFailed;
    ZR5_LOG(5, "cloud link: %s %s as %s\n", again ? "reconnecting to" : "connecting to", uri.c_str(), user.c_str());
    const int rc = MQTTAsync_connect(m_client, &options);
    // Freed only after the connect call, which makes its own copy, and on success and refusal
    // alike.
    MQTTProperties_free(&properties);
    // Success means only that the attempt has begun; its result arrives in the connect callbacks.
    if (rc != MQTTASYNC_SUCCESS) {
        ZR5_LOG(3, "cloud link: connect refused: %s\n", MQTTAsync_strerror(rc));
        return false;
    }
    return true;
}

void CMQTT::CloseClient()
{
    if (m_client == nullptr)
        return;
    if (MQTTAsync_isConnected(m_client)) {
        MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer5;
        options.onSuccess5 = &CMQTT::onDisconnect5;
        options.context = this;
        if (MQTTAsync_disconnect(m_client, &options) == MQTTASYNC_SUCCESS) {
            // The disconnect runs in the background, so it gets up to 500 ms in steps of 10 ms
            // before the client is destroyed regardless.
            for (unsigned waited = 0; waited < kCloseWaitMs && MQTTAsync_isConnected(m_client); waited += 10)
                Sleep(10);
        }
    }
    MQTTAsync_destroy(&m_client);
    // Makes a second call, such as the one in the destructor after Start has closed the client, do
    // nothing.
    m_client = nullptr;
    m_state.connectionState = kCloudDisconnected;
}

// More than logging: the user properties password, customerId and deviceId are copied into the
// state, and SaveProvisioning relies on them.
void CMQTT::LogProperties(const MQTTProperties* properties)
{
    if (properties == nullptr)
        return;
    for (int i = 0; i < properties->count; ++i) {
        const MQTTProperty& p = properties->array[i];
        const char* name = MQTTPropertyName(p.identifier);
        if (name == nullptr)
            name = "?";
        switch (MQTTProperty_getType(p.identifier)) {
        case MQTTPROPERTY_TYPE_BYTE:
            ZR5_LOG(5, "property %s = %u\n", name, p.value.byte);
            break;
        case MQTTPROPERTY_TYPE_TWO_BYTE_INTEGER:
            ZR5_LOG(5, "property %s = %u\n", name, p.value.integer2);
            break;
        case MQTTPROPERTY_TYPE_FOUR_BYTE_INTEGER:
        case MQTTPROPERTY_TYPE_VARIABLE_BYTE_INTEGER:
            ZR5_LOG(5, "property %s = %u\n", name, p.value.integer4);
            break;
        case MQTTPROPERTY_TYPE_BINARY_DATA:
            ZR5_LOG(5, "property %s: %d bytes\n", name, p.value.data.len);
            break;
        case MQTTPROPERTY_TYPE_UTF_8_ENCODED_STRING:
            // Property texts are counted and not NUL-terminated, so they are printed by length.
            ZR5_LOG(5, "property %s = %.*s\n", name, p.value.data.len, p.value.data.data);
            break;
        case MQTTPROPERTY_TYPE_UTF_8_STRING_PAIR: {
            const char* key = p.value.data.data;
            const int keyLength = key != nullptr ? p.value.data.len : 0;
            const char* value = p.value.value.data;
            const unsigned valueLength = value != nullptr && p.value.value.len > 0 ? p.value.value.len : 0u;
            // Comparing the lengths first keeps a longer name such as "deviceId2" from matching,
            // and memcmp from reading past the key.
            auto is = [key, keyLength](const char* wanted) {
                return keyLength == static_cast<int>(strlen(wanted)) && memcmp(key, wanted, keyLength) == 0;
            };
            MutexLocker lock(m_stateLock);
            // Handled apart from the other properties, leaving the switch before the line that
            // logs values, so that only the length of the password reaches the log.
            if (is("password")) {
                CopyText(m_state.password, sizeof(m_state.password), value, valueLength);
                ZR5_LOG(5, "user property password received (%u characters)\n", valueLength);
                break;
            }
            if (is("customerId"))
                CopyText(m_state.customerId, sizeof(m_state.customerId), value, valueLength);
            else if (is("deviceId"))
                CopyText(m_state.deviceId, sizeof(m_state.deviceId), value, valueLength);
            ZR5_LOG(5, "user property %.*s = %.*s\n", keyLength, key != nullptr ? key : "",
                    static_cast<int>(valueLength), value != nullptr ? value : "");
            break;
        }
        default:
            ZR5_LOG(5, "property %s\n", name);
            break;
        }
    }
}

// --- library callbacks -------------------------------------------------

void CMQTT::onConnectionLost(void* context, char* cause)
{
    CMQTT* link = static_cast<CMQTT*>(context);
    ZR5_LOG(3, "cloud link: connection lost: %s\n", cause != nullptr ? cause : "no cause");
    link->m_state.connectionState = kCloudConnectionFailed;
    // Confirmations for messages of the lost connection can no longer be counted on, so the open
    // pack is given up and its events are read again.
    link->MarkPackBroken("connection lost");
    // Once Stop has been called, no new attempt may begin while the link thread is closing the
    // client.
    if (!link->Stopping())
        link->Connect();
}

bool CMQTT::MessageArrived(const char* topicName, int topicLength, const void* payload, int payloadLength)
{
    // The library passes length 0 for an ordinary NUL-terminated topic, and a real length only if
    // the topic contains NUL bytes.
    const std::string topic = topicName == nullptr ? std::string()
                              : topicLength > 0    ? std::string(topicName, static_cast<size_t>(topicLength))
                                                   : std::string(topicName);
    bool forUs;
    {
        MutexLocker lock(m_stateLock);
        // An empty command topic, as during provisioning, matches no message.
        forUs = m_state.commandTopic[0] != '\0' && topic == m_state.commandTopic;
    }
    if (!forUs) {
        ZR5_LOG(4, "cloud link: message on %s ignored\n", topic.c_str());
        return false;
    }
    ProcessCommand(static_cast<const uint8_t*>(payload), payloadLength > 0 ? static_cast<unsigned>(payloadLength) : 0u);
    // Says that the topic was ours, not that the command succeeded; the sender learns that from
    // the reply.
    return true;
}

int CMQTT::onMessageArrived(void* context, char* topicName, int topicLen, MQTTAsync_message* message)
{
    CMQTT* link = static_cast<CMQTT*>(context);
    if (message != nullptr)
        link->MessageArrived(topicName, topicLen, message->payload, message->payloadlen);
    // Returning 1 tells the library that the message was taken. Message and topic name then belong
    // to this callback, which has to free both.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

void CMQTT::onConnect5(void* context, MQTTAsync_successData5* response)
{
    CMQTT* link = static_cast<CMQTT*>(context);
    link->m_state.connectionState = kCloudConnected;
    ZR5_LOG(5, "cloud link: connected\n");
    // Before the topics are looked at, since on the provisioning connection these properties are
    // all that is wanted.
    if (response != nullptr)
        link->LogProperties(&response->properties);
    std::string command;
    std::string birth;
    {
        MutexLocker lock(link->m_stateLock);
        command = link->m_state.commandTopic;
        birth = link->m_state.birthTopic;
    }
    // Both topics are empty on the provisioning connection, which then does nothing further.
    if (!command.empty()) {
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        options.onSuccess5 = &CMQTT::onSubscribe5;
        options.onFailure5 = &CMQTT::onSubscribeFailure5;
        options.context = link;
        const int rc = MQTTAsync_subscribe(link->m_client, command.c_str(), link->m_state.qos, &options);
        if (rc != MQTTASYNC_SUCCESS)
            ZR5_LOG(3, "cloud link: subscribe refused: %s\n", MQTTAsync_strerror(rc));
    }
    // Sends the 6 characters without the terminator, and untracked, since no event depends on it.
    if (!birth.empty())
        link->Publish(link->m_client, birth.c_str(), sizeof(kOnline) - 1, kOnline, kPublishBirth, false);
}

void CMQTT::onConnectFailure5(void* context, MQTTAsync_failureData5* response)
{
    CMQTT* link = static_cast<CMQTT*>(context);
    ZR5_LOG(3, "cloud link: connect failed: %s (%d %s)\n",
            response != nullptr ? MQTTReasonCode_toString(response->reasonCode) : "?",
            response != nullptr ? response->code : 0,
            response != nullptr && response->message != nullptr ? response->message : "");
    link->m_state.connectionState = kCloudConnectionFailed;
    if (link->Stopping())
        return;
    link->Connect();
    // WaitStopping instead of a plain sleep, so that Stop ends the pause at once.
    link->WaitStopping(kConnectFailurePauseMs);
}

void CMQTT::onDisconnect5(void* context, MQTTAsync_successData5* response)
{
    CMQTT* link = static_cast<CMQTT*>(context);
    // Any credentials are taken over before the state changes, because Start watches that state
    // and then goes on to SaveProvisioning.
    if (response != nullptr)
        link->LogProperties(&response->properties);
    ZR5_LOG(5, "Disconnected\n");
    link->m_state.connectionState = kCloudDisconnected;
}

void CMQTT::onSubscribe5(void*, MQTTAsync_successData5*)
{
    ZR5_LOG(5, "Subscribe succeeded\n");
}

void CMQTT::onSubscribeFailure5(void*, MQTTAsync_failureData5* response)
{
    ZR5_LOG(3, "cloud link: subscribe failed: %s\n",
            response != nullptr ? MQTTReasonCode_toString(response->reasonCode) : "?");
}

void CMQTT::onPublishSuccess5(void* context, MQTTAsync_successData5* response)
{
    CMQTT* link = static_cast<CMQTT*>(context);
    // The sequence id is read back from the payload that the library returns; one too short to
    // hold an id cannot belong to a tracked message.
    if (response == nullptr || response->alt.pub.message.payload == nullptr ||
        response->alt.pub.message.payloadlen < static_cast<int>(kSequenceIdSize))
        return;
    link->OnEventDelivered(GetLe64(static_cast<const uint8_t*>(response->alt.pub.message.payload)));
}

void CMQTT::onPublishFailure5(void* context, MQTTAsync_failureData5* response)
{
    CMQTT* link = static_cast<CMQTT*>(context);
    ZR5_LOG(3, "cloud link: publish failed: %s (%d %s)\n",
            response != nullptr ? MQTTReasonCode_toString(response->reasonCode) : "?",
            response != nullptr ? response->code : 0,
            response != nullptr ? MQTTAsync_strerror(response->code) : "");
    // The failed message is not identified here, so the whole open pack is marked, even if the
    // failure concerned an untracked message. At worst events are sent twice.
    link->MarkPackBroken("publish failed");
}

void CMQTT::onConnect(void* context, MQTTAsync_successData*)
{
    static_cast<CMQTT*>(context)->m_state.connectionState = kCloudConnected;
    ZR5_LOG(5, "cloud link: connected\n");
}

void CMQTT::onConnectFailure(void* context, MQTTAsync_failureData* response)
{
    static_cast<CMQTT*>(context)->m_state.connectionState = kCloudConnectionFailed;
    ZR5_LOG(3, "cloud link: connect failed: %s\n",
            response != nullptr ? MQTTAsync_strerror(response->code) : "?");
}

void CMQTT::onPublishFailure(void* context, MQTTAsync_failureData* response)
{
    ZR5_LOG(3, "cloud link: publish failed: %s\n", response != nullptr ? MQTTAsync_strerror(response->code) : "?");
    static_cast<CMQTT*>(context)->MarkPackBroken("publish failed");
}

int CMQTT::onSSLError(const char* text, size_t length, void*)
{
    // The text is printed by its length and need not be NUL-terminated.
    ZR5_LOG(3, "cloud link: TLS error: %.*s\n", static_cast<int>(length), text != nullptr ? text : "");
    return 0;
}

// Called during the TLS handshake when a pre-shared key is wanted. Returns the key's length in
// bytes with identity and key filled in, or 0 for no key.
unsigned int CMQTT::onPSKAuth(const char*, char* identity, unsigned int maxIdentity, unsigned char* psk,
                              unsigned int maxPsk, void* context)
{
    CMQTT* link = static_cast<CMQTT*>(context);
    std::string id;
    std::string key;
    {
        MutexLocker lock(link->m_stateLock);
        id = link->m_state.tls.pskIdentity;
        key = link->m_state.tls.pskKeyHex;
    }
    // The key is stored as hex text, two digits per byte: "0A1F" gives the 2 bytes 0A and 1F. An
    // odd number of digits or more bytes than the buffer holds counts as no key.
    if (id.empty() || key.empty() || key.size() % 2 != 0 || key.size() / 2 > maxPsk || identity == nullptr ||
        psk == nullptr) {
        ZR5_LOG(4, "cloud link: no pre-shared key for this broker\n");
        return 0;
    }
    // The identity is handed over with its terminating NUL, which needs one more byte.
    if (id.size() + 1 > maxIdentity) {
        ZR5_LOG(3, "cloud link: the pre-shared-key identity does not fit\n");
        return 0;
    }
    const unsigned length = static_cast<unsigned>(key.size() / 2);
    for (unsigned i = 0; i < length; ++i) {
        unsigned char value = 0;
        // Both digits are checked first, because sscanf alone would accept a blank followed by one
        // digit, such as " A".
        if (!isxdigit(static_cast<unsigned char>(key[2 * i])) || !isxdigit(static_cast<unsigned char>(key[2 * i + 1])) ||
            sscanf(key.c_str() + 2 * i, "%2hhx", &value) != 1) {
            ZR5_LOG(3, "cloud link: the pre-shared key is no hex text\n");
            // Wipes the bytes already written, so that no partial key is left behind.
            kmemset_s(psk, maxPsk, 0, maxPsk);
            return 0;
        }
        psk[i] = value;
    }
    kmemcpy_s(identity, maxIdentity, id.c_str(), static_cast<unsigned>(id.size() + 1));
    return length;
}

void CMQTT::onTrace(enum MQTTASYNC_TRACE_LEVELS, char* message)
{
    // Start sets the trace level to severe, so only serious library messages arrive here.
    ZR5_LOG(4, "MQTT library: %s\n", message != nullptr ? message : "");
}
