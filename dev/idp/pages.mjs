// HTML of the provider's own login and consent pages. Field names and element ids are stable:
// the login driver and browser tests fill them (login, password, submit).
const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function layout(title, body) {
  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font-family:sans-serif;max-width:28rem;margin:4rem auto}label,input,button{display:block;margin:.5rem 0}</style>
</head><body><h1>${escapeHtml(title)}</h1>${body}</body></html>`;
}

export function loginPage(uid, error) {
  return layout('Sign in to Talvex', `
${error ? `<p id="error" role="alert">${escapeHtml(error)}</p>` : ''}
<form id="login-form" method="post" action="/interaction/${escapeHtml(uid)}">
<input type="hidden" name="prompt" value="login">
<label for="login">Account</label><input id="login" name="login" autocomplete="username" autofocus>
<label for="password">Password</label><input id="password" name="password" type="password" autocomplete="current-password">
<button id="submit" type="submit">Sign in</button>
</form>`);
}

export function consentPage(uid, clientId, scopes) {
  return layout('Authorize Talvex Launcher', `
<p>The application <strong>${escapeHtml(clientId)}</strong> asks for: ${escapeHtml(scopes.join(', '))}.</p>
<form id="consent-form" method="post" action="/interaction/${escapeHtml(uid)}">
<input type="hidden" name="prompt" value="consent">
<button id="submit" type="submit">Allow</button>
</form>`);
}

export function errorPage(message) {
  return layout('Sign-in failed', `<p id="error" role="alert">${escapeHtml(message)}</p>`);
}
