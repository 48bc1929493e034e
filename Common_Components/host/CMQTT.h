// The cloud link: in the cloud product mode the controller is managed over
// MQTT 5 instead of the host links. The link provisions its credentials on
// first use, then keeps one connection to the broker: host commands arrive
// on the command topic and are executed by the shared command set, each is
// answered on the data topic with its sequence id and a status, and the
// events of the event buffer are published every 50 ms.
//
// Topics, each followed by "/" and the device id:
//   tembrav1/ctrl/NCMD    cloud -> controller: sequence id (8) + one host message
//   tembrav1/ctrl/NDATA   controller -> cloud: sequence id (8) + status (0 executed, 1 refused)
//   tembrav1/ctrl/NEVENT  controller -> cloud: sequence id (8) + one host message
//   tembrav1/ctrl/NBIRTH  controller -> cloud: "Online"
//   tembrav1/ctrl/NDEATH  the connection's will: "Offline"
// Sequence ids are 8 bytes little-endian.
//
// Event records leave the event buffer only once the broker has confirmed
// every message of the pack that carried them; a lost connection or a
// failed publish puts the read cursor back, so the records are read again.
#pragma once
#include <pthread.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <MQTTAsync.h>
#include "core/VarlixSystem.h"
#include "platform/PThreadCondition.h"
#include "platform/PThreadMutex.h"

class CCoreProtocol;

// TLS settings of "ssl://" and "wss://" brokers; all empty by default. With
// neither a trust store nor a CA path the platform's default store verifies
// the broker's certificate.
struct CloudTlsSettings {
    std::string caPath;
    std::string keyStore;
    std::string trustStore;
    std::string privateKey;
    std::string privateKeyPassword;
    std::string cipherList;
    std::string pskIdentity;
    std::string pskKeyHex;   // the pre-shared key as hex text
};

// Connection states.
enum : int { kCloudDisconnected = 0, kCloudConnected = 1, kCloudConnectionFailed = 2 };

// The settings and the state of the one cloud link.
struct CloudLinkState {
    int mqttVersion = 5;
    char dataTopic[64] = {};
    char eventTopic[64] = {};
    char commandTopic[64] = {};
    char birthTopic[64] = {};
    int qos = 1;
    int retained = 0;
    char userName[64] = {};
    char password[40] = {};
    int keepAlive = 20;
    char deathTopic[64] = {};
    char willPayload[64] = {};
    int willQos = 0;
    int willRetained = 0;
    CloudTlsSettings tls;
    int messageExpiry = 0;   // 0: no message-expiry property on CONNECT
    char customerId[8] = {};
    char deviceId[8] = {};
    char brokerUri[80] = {};
    char macText[64] = {};   // also the client identifier
    char serialText[64] = {};
    std::atomic<int> connectionState{kCloudDisconnected};
};

// Publish types, as the log names them.
enum CloudPublishType { kPublishAcknowledge, kPublishEvent, kPublishBirth };

class CMQTT {
public:
    static constexpr uint32_t kBufferSize = 4194304;
    static constexpr unsigned kCycleMs = 50;
    static constexpr unsigned kConnectFailurePauseMs = 10000;
    static constexpr unsigned kSequenceIdSize = 8;

    // protocol: the command set shared by every link.
    explicit CMQTT(CCoreProtocol* protocol);
    // Stops the link thread and the client. Not to be called with the
    // component lock held.
    ~CMQTT();
    CMQTT(const CMQTT&) = delete;
    CMQTT& operator=(const CMQTT&) = delete;

    // Broker URI, client identifier and serial text from the IP
    // configuration record; the record copy is kept for the cloud block.
    void SetBrokerConfiguration(const _VarlixSystem& record);
    void SetTlsSettings(const CloudTlsSettings& tls);
    // Writes a new cloud block (the IP configuration's SetCloudBlock).
    void SetCloudBlockWriter(std::function<bool(const VarlixCloudBlock&)> writer);

    // A joinable thread running Start.
    bool StartThread();
    // Ends the link thread and closes the connection (also done by the
    // destructor).
    void Stop();
    bool IsThreadRunning() const { return m_running.load(); }

    bool IsProvisioned() const;
    // Stores the user name, password, customer id and device id of the state
    // in the cloud block, marked provisioned. False when they are incomplete
    // (nothing is stored) or the write failed.
    bool SaveProvisioning();

    // Logs the properties of an answer from the broker; the user properties
    // "customerId", "deviceId" and "password" are kept in the state.
    void LogProperties(const MQTTProperties* properties);

    const CloudLinkState& State() const { return m_state; }
    int ConnectionState() const { return m_state.connectionState.load(); }
    uint64_t SequenceId() const { return m_sequenceId; }
    const VarlixCloudBlock& CloudBlock() const { return m_record.cloud; }

    // The link thread.
    void Start();

    // The messages of the EventPack in the event buffer published on the
    // event topic; the event messages among them are awaited from the
    // broker when trackDelivery is set.
    void PrepareEventsForDelivery(bool trackDelivery);
    // One command payload (sequence id + host message): executed, and
    // answered on the data topic. False when refused.
    bool ProcessCommand(const uint8_t* payload, unsigned size);
    // One message the broker delivered (the client library's message
    // callback hands each on here): a payload on this link's command topic
    // goes to ProcessCommand, one on any other topic is ignored. A
    // topicLength of 0 or less: the topic ends at its first NUL (the
    // library gives a length only for a topic that holds one). True when
    // the topic was the command topic.
    bool MessageArrived(const char* topicName, int topicLength, const void* payload, int payloadLength);
    // The credentials of the stored cloud block become the link's: the
    // password, customer and device id, and the topics and user name made
    // from them. The link thread does this before it connects with them.
    void UseStoredCredentials();

private:
    bool Connect();
    bool Publish(MQTTAsync client, const char* topic, unsigned length, const void* payload, CloudPublishType type,
                 bool trackDelivery);
    void RunLink();
    // Closes a finished or broken pack; false while one is still awaited.
    bool ServeDeliveries();
    void PublishPendingAnswers();
    void BuildTopics();
    void MarkPackBroken(const char* why);
    void OnEventDelivered(uint64_t sequenceId);
    // Waits up to ms; true when the link is stopping.
    bool WaitStopping(unsigned ms);
    bool WaitForState(bool wantConnected);
    bool Stopping() const { return m_stopping.load(); }
    void CloseClient();

    // Library callbacks (context = this object).
    static void* ThreadEntry(void* self);
    static void onConnectionLost(void* context, char* cause);
    static int onMessageArrived(void* context, char* topicName, int topicLen, MQTTAsync_message* message);
    static void onConnect5(void* context, MQTTAsync_successData5* response);
    static void onConnectFailure5(void* context, MQTTAsync_failureData5* response);
    static void onDisconnect5(void* context, MQTTAsync_successData5* response);
    static void onSubscribe5(void* context, MQTTAsync_successData5* response);
    static void onSubscribeFailure5(void* context, MQTTAsync_failureData5* response);
    static void onPublishSuccess5(void* context, MQTTAsync_successData5* response);
    static void onPublishFailure5(void* context, MQTTAsync_failureData5* response);
    static void onConnect(void* context, MQTTAsync_successData* response);
    static void onConnectFailure(void* context, MQTTAsync_failureData* response);
    static void onPublishFailure(void* context, MQTTAsync_failureData* response);
    static int onSSLError(const char* text, size_t length, void* context);
    static unsigned int onPSKAuth(const char* hint, char* identity, unsigned int maxIdentity, unsigned char* psk,
                                  unsigned int maxPsk, void* context);
    static void onTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message);

    CCoreProtocol* m_protocol;
    std::vector<uint8_t> m_eventBuffer;
    std::vector<uint8_t> m_publishBuffer;
    uint32_t m_bufferSize;
    uint64_t m_sequenceId;
    MQTTAsync m_client;

    CloudLinkState m_state;
    // Guards the texts of the state between the link and library threads.
    mutable PThreadMutex m_stateLock;
    _VarlixSystem m_record;
    std::function<bool(const VarlixCloudBlock&)> m_writeCloudBlock;

    // The pack of events awaiting the broker.
    PThreadMutex m_deliveryLock;
    bool m_packOpen;
    bool m_packBroken;
    std::set<uint64_t> m_awaited;
    // Tick before which a pack the broker did not take is not tried again.
    uint32_t m_retryAfter;

    pthread_t m_thread;
    bool m_threadStarted;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};
    PThreadMutex m_stopLock;
    PThreadCondition m_stopCondition;
};
