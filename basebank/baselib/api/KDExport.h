// Marks a function as part of libInkwiseLib.so's exported interface.
#pragma once

#define KD_EXPORT __attribute__((visibility("default")))
