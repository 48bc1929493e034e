/*
 * Creates up to two serial links from the controller's host-link mode and ties them to the
 * protocol and the controller. The constructor hands out raw pointers to both links, in hooks and
 * component owners, and the destructor takes them back before it frees the links. Between the two,
 * Start runs the links, and a change of mode can retire them while they stay allocated.
 */
#include "host/CSerialHostLinks.h"

#include "core/CController.h"
#include "host/CCoreProtocol.h"
#include "host/CCorvane485.h"
#include "platform/DebugLog.h"

namespace {
const uint32_t kRs485Type = 2;
const uint32_t kRs232Type = 3;

// The lambdas hold the bare link pointer, so this owner has to be replaced before the link is
// freed; the destructor does so.
CController::ComponentOwner OwnerOf(CCorvane485* link)
{
    CController::ComponentOwner owner;
    owner.save = [link](uint8_t) { return link->SaveDefinition(); };
    owner.load = [link]() { return link->LoadDefinition(); };
    owner.setDefault = [link]() { link->DefaultDefinition(); };
    return owner;
}
}  // namespace

std::unique_ptr<CSerialHostLinks> CreateSerialHostLinks(CController* controller, CCoreProtocol* protocol)
{
    return std::unique_ptr<CSerialHostLinks>(new CSerialHostLinks(controller, protocol));
}

CSerialHostLinks::CSerialHostLinks(CController* controller, CCoreProtocol* protocol)
    : m_controller(controller), m_protocol(protocol)
{
    // Without a controller the mode counts as 0, which creates both links.
    const uint8_t mode = controller != nullptr ? controller->definition.hostLinkMode : 0;
    if (HasRs485Link(mode))
        m_rs485.reset(new CCorvane485(1, protocol, nullptr));
    // It is given the RS-485 link to bridge to, so that one is made first and freed last.
    if (HasRs232Link(mode))
        m_rs232.reset(new CCorvane485(3, protocol, m_rs485.get()));
    if (protocol != nullptr)
        protocol->SetSerialLinks(m_rs485.get(), m_rs232.get());
    if (controller == nullptr)
        return;
    if (m_rs485)
        controller->SetComponentOwner(kRs485Type, OwnerOf(m_rs485.get()));
    if (m_rs232)
        controller->SetComponentOwner(kRs232Type, OwnerOf(m_rs232.get()));
    CCorvane485* rs485 = m_rs485.get();
    CCorvane485* rs232 = m_rs232.get();
    controller->hostLinkModeOf = [rs485, rs232](const void* link) -> uint8_t {
        if (link != nullptr && link == rs485)
            return 1;
        if (link != nullptr && link == rs232)
            return 2;
        return 0;
    };
    // The earlier hook is kept and called last, so its result is what the caller gets. Mode 1
    // retires the RS-232 link only, mode 3 both.
    std::function<bool(uint8_t)> previous = controller->onRemoveExcludedLinks;
    controller->onRemoveExcludedLinks = [rs485, rs232, previous](uint8_t mode) {
        // Excluded links stop serving at once and close their ports on
        // their own threads; they are freed with this object.
        if (rs232 != nullptr && mode != 0 && mode != 2)
            rs232->Retire();
        if (rs485 != nullptr && mode != 0 && mode != 1 && mode != 2)
            rs485->Retire();
        return previous ? previous(mode) : false;
    };
}

CSerialHostLinks::~CSerialHostLinks()
{
    if (m_protocol != nullptr)
        m_protocol->SetSerialLinks(nullptr, nullptr);
    if (m_controller != nullptr) {
        // The link threads call these hooks under the component lock.
        MutexLocker lock(m_controller->ComponentLock());
        m_controller->hostLinkModeOf = nullptr;
        m_controller->onRemoveExcludedLinks = nullptr;
        if (m_rs485)
            m_controller->SetComponentOwner(kRs485Type, CController::ComponentOwner());
        if (m_rs232)
            m_controller->SetComponentOwner(kRs232Type, CController::ComponentOwner());
    }
    m_rs232.reset();
    m_rs485.reset();
}

bool CSerialHostLinks::Start()
{
    // A failed RS-485 start does not keep the RS-232 link from being tried.
    bool ok = true;
    if (m_rs485 && !m_rs485->Start())
        ok = false;
    if (m_rs232 && !m_rs232->Start())
        ok = false;
    return ok;
}

void CSerialHostLinks::OnHostCommunicationLost()
{
    const uint8_t mode = m_controller != nullptr ? m_controller->definition.hostLinkMode : 0;
    // In a mode other than 1 the RS-232 link is meant; where it does not exist, as in mode 3,
    // nothing happens.
    CCorvane485* link = mode == 1 ? m_rs485.get() : m_rs232.get();
    if (link != nullptr)
        link->OnHostCommunicationLost();
}
