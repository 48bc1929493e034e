// The OSDP reader line as the poll engine sees it: one command frame out,
// the bytes of one answer in.
#pragma once
#include <cstdint>

class IOsdpCommunication {
public:
    virtual ~IOsdpCommunication() {}
    virtual bool Open() = 0;
    virtual void Close() = 0;
    // Bytes of one answer (up to capacity), 0 when nothing came.
    virtual int Read(uint8_t* destination, int capacity) = 0;
    // The port's result: above 0 when the frame was sent.
    virtual int Write(const uint8_t* bytes, int length) = 0;
    virtual void SetBaudRate(uint32_t baud) = 0;
};
