#pragma once
// Installs how the controller creates the components of the other areas.
void InstallComponentFactories();

class CCoreProtocol;
// The host protocol that every host link of the composition shares (null
// before the components are made).
CCoreProtocol* ComposedHostProtocol();
