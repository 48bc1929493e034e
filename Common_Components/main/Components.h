#pragma once
// Installs how the controller creates the components of the other areas.
void InstallComponentFactories();

class CCoreProtocol;
// The host command set that the composition made for its host links (null
// before the components are made).
CCoreProtocol* ComposedHostProtocol();
class CActions;
// The actions table of the composition (null before the components are made).
CActions* ComposedActions();
