// Picture metadata module: picture planes and their modality, optics and spectra, sample
// settings and the acquisition-details table.
#pragma once

#include "tqvfile/metadata/keyed_sequence.h"
#include "tqvfile/metadata/modality.h"
#include "tqvfile/metadata/optics.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/metadata/sample_settings.h"
