// Start-up wiring of the factory test: the controller's factory-test hooks
// create the factory-test object with the card drivers of readers 0..3.
#pragma once

void InstallFactoryTest();
