// Creates the 256 inputs into the controller's table and hands them the
// controller's events, timer 4, the schedule changes and Inputs.DAT.
#pragma once

class CController;

// Creates the inputs (once) and installs their handlers; false without a
// controller.
bool CreateInputs(CController* controller);
// Removes the handlers and deletes the inputs.
void DeleteInputs(CController* controller);
