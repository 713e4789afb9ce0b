// State functions of the reader thread, and the description of the target device.
#pragma once

#include <cstdint>

struct StatePtrProxy;

// A state function takes one received byte and returns the state for the next byte.
typedef StatePtrProxy (*StatePtr)(char ch);

// A function type cannot name itself, so the returned state travels wrapped in this proxy.
struct StatePtrProxy
{
    StatePtrProxy(StatePtr statePtr) : m_statePtr(statePtr) {}
    operator StatePtr() const { return m_statePtr; }

    StatePtr m_statePtr;
};

struct DeviceInfo
{
    const char* name;
    uint32_t flashSize;
    uint32_t bootSize;
    uint32_t pageSize;
    uint32_t pageShift;
};
