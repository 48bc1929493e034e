/*
 * Returns the result of ChunkSaveMain as the process exit status.
 */
#include "chunksave/ChunkSave.h"

int main()
{
    return chunksave::ChunkSaveMain();
}
