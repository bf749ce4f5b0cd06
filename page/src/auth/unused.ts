// Stands in, at build time, for the auth client's passkey (WebAuthn) and Ethereum wallet
// modules: this page never calls those sign-in methods, and these stubs keep them out of the
// bundle. Any call into them fails plainly instead of doing something half-way.

function unavailable(): never {
  throw new Error("This sign-in method is not available in Hourglade Desktop.");
}

export class WebAuthnApi {
  constructor(_client: unknown) {}
  challenge = unavailable;
  verify = unavailable;
  authenticate = unavailable;
  register = unavailable;
}

export const webAuthnAbortService = { createNewAbortSignal: unavailable, cancelCeremony: () => undefined };
export const browserSupportsWebAuthn = () => false;
export const createCredential = unavailable;
export const getCredential = unavailable;
export const deserializeCredentialCreationOptions = unavailable;
export const deserializeCredentialRequestOptions = unavailable;
export const serializeCredentialCreationResponse = unavailable;
export const serializeCredentialRequestResponse = unavailable;

export const createSiweMessage = unavailable;
export const fromHex = unavailable;
export const getAddress = unavailable;
export const toHex = unavailable;
