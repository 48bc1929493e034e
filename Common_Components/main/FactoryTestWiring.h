// Start-up wiring of the factory test: the controller's factory-test hooks
// create the factory-test object with the card drivers of readers 0..3.
#pragma once

#include <functional>

// pause: the factory test's pauses (unset: real sleeps; tests pass their own).
void InstallFactoryTest(std::function<void(unsigned ms)> pause = nullptr);
