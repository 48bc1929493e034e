// The library's own view of the board: on the simulated board the device
// models of the board data window and of the flash partitions are set up
// once, inside the library, before the first request.
#pragma once

void PrepareServicesBoard();
