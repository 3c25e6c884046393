// The demo accounts of the local identity provider. Logins other than these are refused.
// "amr" is what the login records for the account: alice signs in with a second factor.
export const ACCOUNTS = Object.freeze({
  alice: {
    sub: 'alice',
    email: 'alice@talvex.test',
    email_verified: true,
    preferred_username: 'alice',
    name: 'Alice Andrade',
    groups: ['players', 'beta-testers'],
    amr: ['pwd', 'otp'],
  },
  bob: {
    sub: 'bob',
    email: 'bob@talvex.test',
    email_verified: false,
    preferred_username: 'bob',
    name: 'Bob Barros',
    groups: ['players'],
    amr: ['pwd'],
  },
});

export function findAccountRecord(login) {
  return Object.hasOwn(ACCOUNTS, login) ? ACCOUNTS[login] : undefined;
}

// The claims of an account as the tokens and /me carry them (amr comes from the login).
export function profileClaims(account) {
  const { amr, ...claims } = account;
  return claims;
}
