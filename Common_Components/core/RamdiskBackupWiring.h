// Creation of the RAM-disk backup for the controller and the hooks that let
// the component database and the event buffer reach it.
#pragma once
#include "core/CRamdiskBackup.h"

class CController;

// Creates the backup while the controller builds its members (after the
// status-light device, before the event buffer and the component database):
// the RAM disk is restored before they open it. The controller's status and
// event buffer are read through the controller, and its thread is supervised
// by the controller's watchdog (task 64), unless hooks gives them.
// A backup that is not usable is deleted at once and null is returned (the
// controller runs on without one). Otherwise the component database's
// onBackupComponent and onWipeBackup and the event buffer's delete-backup
// hook lead to the new object.
CRamdiskBackup* CreateRamdiskBackup(CController& controller, CRamdiskBackup::Hooks hooks = CRamdiskBackup::Hooks());

// Hooks of the backup that the program fills (those that reach above the
// core, such as the module firmware names); CreateRamdiskBackup takes each
// one the caller leaves unset from here.
void SetProgramBackupHooks(const CRamdiskBackup::Hooks& hooks);
const CRamdiskBackup::Hooks& ProgramBackupHooks();

// Unhooks and deletes the backup (the final pass copies what is still
// requested and the event ring): call it while the event buffer still exists.
void DestroyRamdiskBackup(CController& controller, CRamdiskBackup* backup);
