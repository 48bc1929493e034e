// The program's own shut-down: on SIGTERM or SIGINT, and on the simulated
// board before a reboot or power-off, as the board's system stops the
// program before it restarts or powers off.
#pragma once

class BoardControlSocket;

// The control socket of the simulated board, stopped last (null: none).
void SetProgramControlSocket(BoardControlSocket* control);

// The Execute thread ends first, what it had still to save is saved, then
// the components go (the RAM-disk backup makes its final copy); the process
// ends with the code.
[[noreturn]] void StopProgram(int code);

// Simulated board: a reboot or power-off asks the calling thread of this
// function (main's) for the stop, by SIGTERM, which it takes with
// BoardStopCode as exit code; the command returns to its caller, as on the
// board. Asked on that thread itself (at start-up), the program stops in place.
void InstallBoardShutdown();

// The exit code a simulated reboot (64) or power-off (65) asked for; 0 when
// none did (a stop by SIGTERM or SIGINT ends with 0).
int BoardStopCode();
