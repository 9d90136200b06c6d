/*
 * Maps a region type id to its detection settings; rows come in pairs that differ only in
 * polarity, so ids 9 and 10 both use intensity with stability method 1.
 */
#include "regionTypes.h"

namespace peaklet {

const s_region_type region_types[REGION_TYPE_COUNT] = {
    {"MSER+ inten.", 1, 0, 0, 0},      {"MSER- inten.", 1, 1, 0, 0},
    {"MSER+ redblue", 4, 0, 0, 0},     {"MSER- redblue", 4, 1, 0, 0},
    {"MSER+ sat.", 2, 0, 0, 0},        {"MSER- sat.", 2, 1, 0, 0},
    {"MSER+ hue", 3, 0, 0, 0},         {"MSER- hue", 3, 1, 0, 0},
    {"MSER(BD)+ inten.", 1, 0, 1, 0},  {"MSER(BD)- inten.", 1, 1, 1, 0},
    {"MSER(SQ)+ inten.", 1, 0, 2, 0},  {"MSER(SQ)- inten.", 1, 1, 2, 0},
    {"MSER(SQ2)+ inten.", 1, 0, 3, 0}, {"MSER(SQ2)- inten.", 1, 1, 3, 0},
};

}  // namespace peaklet
