// Random identifiers handed out by the service: pairing codes people type, secrets apps keep.
import { randomBytes, randomInt } from 'node:crypto';

// No 0/O, 1/I/L: a person reads the code off one screen and compares it with another.
const CODE_ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';

export function pairingCode() {
  let s = '';
  for (let i = 0; i < 8; i++) s += CODE_ALPHABET[randomInt(CODE_ALPHABET.length)];
  return `${s.slice(0, 4)}-${s.slice(4)}`;
}

export function secret(prefix = '') {
  return prefix + randomBytes(24).toString('base64url');
}

export function bootId() {
  return randomBytes(8).toString('hex');
}
