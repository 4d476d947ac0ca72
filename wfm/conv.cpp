/*
 * Telemetry convolutional code: constraint length 7, two outputs per bit, output 1 inverted.
 */
#include "wfm/ccsds.h"

KN_API const conv_code CCSDS_TM_CONV = {7, 2, {0x79, 0x5B, 0, 0, 0, 0}, 2};
