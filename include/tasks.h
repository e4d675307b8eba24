// The four task entries called by the driver, each declared where its header opens: each
// reads the lists it is given, writes the files named in its record, and ends the process
// itself on a fatal error. Given a stats record, a task adds its figures for the run report
// to it.
#pragma once
#include "dupl_rm.h"
#include "merge_read_pair.h"
#include "seq_frq_est.h"
#include "trim.h"
