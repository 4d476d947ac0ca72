// The AGC's settling prediction under its short name.
#include "resample/agc.h"

KN_API uint64_t settling_samples(double step, double alpha, double level_step_db, double tol_db)
{
    return agc_settling_samples(step, alpha, level_step_db, tol_db);
}
