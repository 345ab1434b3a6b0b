// Prints the known answers of mldsa65_sign_test.cpp (beside this script), computed by an
// independent ML-DSA implementation (@noble/post-quantum): for each case the public key, the
// private key and the deterministic signature are given as SHA3-256 digests.
//
//   npm install @noble/post-quantum   (in any scratch folder; run this script from there)
//   node mldsa65_sign_kat.mjs
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { sha3_256 } from '@noble/hashes/sha3.js';

const hex = (b) => Buffer.from(b).toString('hex');
// Inputs follow simple rules so the test can rebuild them: byte i of a pattern is (start + i * step) mod 256.
const pattern = (len, start, step) => Uint8Array.from({ length: len }, (_, i) => (start + i * step) & 255);

const cases = [
  // seed start, message length, message start, context length, context start
  [0, 0, 0, 0, 0],
  [1, 1, 0x61, 0, 0],
  [2, 64, 7, 0, 0],
  [3, 64, 7, 1, 0xff],
  [4, 1000, 3, 16, 0x10],
  [5, 33, 0x80, 255, 1],
];
for (const [seedStart, msgLen, msgStart, ctxLen, ctxStart] of cases) {
  const seed = pattern(32, seedStart, 1);
  const msg = pattern(msgLen, msgStart, 3);
  const context = pattern(ctxLen, ctxStart, 5);
  const { publicKey, secretKey } = ml_dsa65.keygen(seed);
  const sig = ml_dsa65.sign(msg, secretKey, { context, extraEntropy: false });
  if (!ml_dsa65.verify(sig, msg, publicKey, { context })) throw new Error('oracle self-check failed');
  console.log(`    {${seedStart}, ${msgLen}, ${msgStart}, ${ctxLen}, ${ctxStart},\n` +
              `     "${hex(sha3_256(publicKey))}",\n` +
              `     "${hex(sha3_256(secretKey))}",\n` +
              `     "${hex(sha3_256(sig))}"},`);
}
