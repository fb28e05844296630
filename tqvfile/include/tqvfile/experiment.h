// Experiment module: the loop levels of an experiment, their loop parameters and loop indexes.
#pragma once

#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/experiment/loop_parameters.h"
