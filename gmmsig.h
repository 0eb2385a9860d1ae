/* gmmsig: Gaussian-mixture signatures of multi-band data. Includes every public header. */
#ifndef GMMSIG_GMMSIG_H
#define GMMSIG_GMMSIG_H

#include "storage/alloc_util.h"
#include "storage/status.h"
#include "numerics/parallel/threads.h"
#include "sigset/sigset.h"
#include "sigset/sigfile.h"
#include "sigset/band_record.h"
#include "linalg/lu_reciprocal.h"
#include "estimate/subcluster.h"
#include "estimate/estimator.h"
#include "estimate/covariance_model.h"
#include "estimate/em_statistics.h"
#include "numerics/eigen_invert/eigen_invert.h"
#include "numerics/elementary/elementary.h"
#include "classify/scoring.h"
#include "classify/prepare.h"
#include "application/decision/decision.h"
#include "application/accuracy/accuracy.h"

#endif /* GMMSIG_GMMSIG_H */
