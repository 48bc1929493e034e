/*
 * Keeps two 32-byte images, what the input modules answer and what the program last sent out, and
 * swaps bytes with them when the co-processor model runs an expansion exchange. Registration ties
 * the port to three callers: the co-processor's exchange callback, the "spiinput" command and the
 * "spioutputs" status. They hold weak pointers, so the pointer handed back is what keeps the port
 * alive. One mutex guards both images and the exchange count.
 */
#include "devices/sim/SimSpiExpansionPort.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include "devices/sim/SimCoProcessor.h"
#include "platform/MutexLocker.h"
#include "platform/sim/BoardControlSocket.h"

SimSpiExpansionPort::SimSpiExpansionPort() : m_exchanges(0)
{
    memset(m_inputs, 0, sizeof(m_inputs));
    memset(m_outputs, 0, sizeof(m_outputs));
}

void SimSpiExpansionPort::Exchange(const uint8_t* transmit, uint8_t* receive, unsigned length)
{
    MutexLocker lock(m_mutex);
    // A shorter exchange touches part of each image: with length 4, outputs 31 down to 28 change
    // and inputs 0 to 3 are answered. Past 32 bytes the rest of the receive buffer stays as the
    // caller left it.
    const unsigned n = length < kPositions ? length : kPositions;
    for (unsigned i = 0; i < n; ++i) {
        // Sent in reverse: the first byte out is position 31's.
        m_outputs[kPositions - 1 - i] = transmit[i];
        // The answer is not reversed: receive[0] is position 0, while transmit[0] belongs to
        // position 31.
        receive[i] = m_inputs[i];
    }
    ++m_exchanges;
}

bool SimSpiExpansionPort::SetInputByte(unsigned position, uint8_t value)
{
    if (position >= kPositions)
        return false;
    MutexLocker lock(m_mutex);
    m_inputs[position] = value;
    return true;
}

std::vector<uint8_t> SimSpiExpansionPort::OutputImage() const
{
    MutexLocker lock(m_mutex);
    // A copy, so the caller can read it after the lock is released while exchanges go on.
    return std::vector<uint8_t>(m_outputs, m_outputs + kPositions);
}

unsigned SimSpiExpansionPort::Exchanges() const
{
    MutexLocker lock(m_mutex);
    return m_exchanges;
}

std::shared_ptr<SimSpiExpansionPort> RegisterSpiExpansionPortModel()
{
    // The co-processor model must be registered first; without it nothing is hooked up and no
    // command is added.
    std::shared_ptr<SimCoProcessor> mcu = CoProcessorModel();
    if (!mcu)
        return nullptr;
    std::shared_ptr<SimSpiExpansionPort> port = std::make_shared<SimSpiExpansionPort>();
    std::weak_ptr<SimSpiExpansionPort> weak = port;
    mcu->SetExpansionPort([weak](const uint8_t* transmit, uint8_t* receive, unsigned length) {
        if (std::shared_ptr<SimSpiExpansionPort> p = weak.lock())
            p->Exchange(transmit, receive, length);
    });
    BoardControlSocket::RegisterCommand(
        "spiinput", "<position 0-31> <hex byte>: the byte the SPI input module at that position answers",
        [weak](const std::vector<std::string>& args) {
            std::shared_ptr<SimSpiExpansionPort> p = weak.lock();
            if (!p)
                return std::string("error no SPI expansion port");
            if (args.size() != 2)
                return std::string("error expected 2 arguments");
            char* end = nullptr;
            unsigned long position = strtoul(args[0].c_str(), &end, 10);
            // strtoul accepts an empty text as 0 with end at the terminator, hence the separate
            // test for it. "12x" stops at the x, and "-1" wraps to a huge value that the range
            // test refuses.
            if (args[0].empty() || *end != '\0' || position >= SimSpiExpansionPort::kPositions)
                return std::string("error position must be 0-31");
            unsigned long value = strtoul(args[1].c_str(), &end, 16);
            // Two digits at most, so "0x1F" is refused for its length and "0x" because parsing
            // stops at the x.
            if (args[1].empty() || args[1].size() > 2 || *end != '\0' || value > 0xFF)
                return std::string("error bad hex byte");
            p->SetInputByte(static_cast<unsigned>(position), static_cast<uint8_t>(value));
            return std::string();
        });
    BoardControlSocket::RegisterStatus("spioutputs", [weak]() {
        std::shared_ptr<SimSpiExpansionPort> p = weak.lock();
        std::string json = "[";
        // Once the port is gone the status is an empty array, still valid JSON.
        if (p) {
            std::vector<uint8_t> image = p->OutputImage();
            for (size_t i = 0; i < image.size(); ++i)
                json += (i ? "," : "") + std::to_string(image[i]);
        }
        return json + "]";
    });
    return port;
}

void UnregisterSpiExpansionPortModel()
{
    // A default-constructed callback replaces the one that leads to the port. If the co-processor
    // model has gone first, there is nothing to detach.
    if (std::shared_ptr<SimCoProcessor> mcu = CoProcessorModel())
        mcu->SetExpansionPort(SimCoProcessor::ExpansionPort());
    BoardControlSocket::UnregisterCommand("spiinput");
    BoardControlSocket::UnregisterStatus("spioutputs");
}
