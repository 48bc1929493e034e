// The broken-pipe handler: a TCP peer that goes away must not end the
// process, and the IP host link learns that its connection is gone.
#pragma once
#include <cstdint>
#include <functional>

// Takes SIGPIPE on the signal thread (started when it is not running) with
// OnSigPipe as its handler. Writes to a closed socket then fail with EPIPE.
void InstallSigPipeHandler();

// One broken-pipe signal: counts it and calls the broken-pipe hook.
void OnSigPipe();

// Broken-pipe signals seen so far.
uint64_t GetSigPipeCount();

// Set by the layer that owns the IP host link (its reconnect); empty
// when there is none.
void SetBrokenPipeHook(std::function<void()> hook);
bool HasBrokenPipeHook();
