#pragma once
// Installs how the controller creates the components of the other areas.
void InstallComponentFactories();
