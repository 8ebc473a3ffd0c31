#ifndef TAMREL_BLACKOUT_T_H
#define TAMREL_BLACKOUT_T_H
// Rectangles of the served view that viewers see black.

// Right and bottom edges are exclusive.
typedef struct bout {
    int x1, y1, x2, y2;
} blackout_t;

// The parts of the blackout area inside one tile.
typedef struct tbout {
    blackout_t bo[32];
    int cover;  // 0 none, 1 part of the tile, 2 the whole tile
    int count;
} tile_blackout_t;

#endif
