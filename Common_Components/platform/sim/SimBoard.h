// The simulated board: set-up, the factory state of a new board root, and the
// power events the boot loader sees. Only the simulated board calls these.
#pragma once
#include <cstdint>

// Flash partitions of the simulated board: every partition has 16 KiB erase
// blocks (small-page NAND). A partition's bad blocks may be listed in
// <root>/dev/mtdN.bad, one decimal erase-block index per line ('#' starts a
// comment); the list is read when the partition is opened.
const int kSimMtdCount = 8;
const uint32_t kSimMtdEraseSize = 0x4000;
uint32_t SimMtdSize(int index);   // 0 for an unknown partition

// Size of the simulated SPI flash (/dev/SPF0).
const uint32_t kSimSpiFlashSize = 0x10000;

// Fills an empty or partly empty root with what a new board holds: the
// folders, the flash partitions (a valid factory block in mtd3 and the IP
// configuration record at the start of mtd4), the SPI flash and the board data
// window with the boot loader's copy of the factory block. Existing files are
// left alone. False when no root is set or a file cannot be made.
bool PrepareFactoryBoard();
// Sets the host-link mode (0 to 6) of the IP configuration record in flash,
// as an installer does with the network settings; the program takes it at
// its next start. False without a valid record.
bool SetSimLinkMode(unsigned mode);

// Registers the models of the flash partitions (/dev/mtd0../dev/mtd7) and of
// the physical memory device (/dev/mem) that serves the board data window.
void RegisterBoardDataDevices();
// Registers the SPI flash (/dev/SPF0), the i2c bus with the calendar clock
// chip (/dev/i2c-1) and the RTC device showing the same chip (/dev/rtc0).
void RegisterBoardClockDevices();

// The boot loader after a power-up: the whole window is cleared (also the
// part kept across restarts, with the KickCount marker) and the factory block
// is copied in from flash; a recorded watchdog reset cause is forgotten. False when the window file cannot be written.
bool SimBoardPowerUp();
// The boot loader after a warm restart: as at power-up, but the part of the
// window kept across restarts (uninit_misc) keeps its content.
bool SimBoardWarmRestart();

// Set-up entry of the simulated board: PrepareFactoryBoard and the
// registration of every device model.
bool SetUpSimBoard();

// The factory production test jumper of the simulated board: fitted when the
// program starts with ZR5_TEST_JUMPER=1. A board first made with it fitted is
// one straight from production: its factory block does not say "tested", so
// the factory production test runs at start-up.
bool SimTestJumperFitted();
