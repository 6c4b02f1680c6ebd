#pragma once

namespace pelmor {

// Installs the auxiliary models' host vision into the turn driver: the text-only check of the
// main model, the "@" image mentions and the describer (run on the blocking pool).
void install_aux_model_services();

} // namespace pelmor
