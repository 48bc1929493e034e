// Every board path goes through BoardPath. On the board it is the path itself;
// with ZR5_ROOT set (the simulated board) it is resolved inside that folder.
#pragma once
#include <string>

// The path as the program must open it ("/RamDisk/x" -> "<root>/RamDisk/x").
std::string BoardPath(const std::string& boardPath);

// True when the program runs on the simulated board (ZR5_ROOT set).
bool IsSimulatedBoard();

// The simulation root ("" on the board).
std::string BoardRoot();
