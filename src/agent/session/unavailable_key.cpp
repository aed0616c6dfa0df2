/*
 * Turns every key press into a KeySendError that carries the stored reason.
 */
#include "agent/session/unavailable_key.h"

#include "agent/keys/keysender_errors.h"

namespace velanto {

void UnavailableKeySender::press(const KeyChord&) { throw KeySendError(reason_); }

}  // namespace velanto
