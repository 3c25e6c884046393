// The provider's login and consent steps, served outside its own router: GET /interaction/{uid}
// shows the page the pending prompt needs, POST /interaction/{uid} submits it.
import { findAccountRecord } from './accounts.mjs';
import { consentPage, errorPage, loginPage } from './pages.mjs';
import { readBody } from '../lib/http.mjs';

function sendHtml(res, status, html) {
  const body = Buffer.from(html);
  res.writeHead(status, {
    'content-type': 'text/html; charset=utf-8',
    'content-length': body.length,
    'cache-control': 'no-store',
  });
  res.end(body);
}

async function grantConsent(provider, details) {
  const { grantId, session, params, prompt } = details;
  const grant = grantId
    ? await provider.Grant.find(grantId)
    : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
  const missing = prompt.details;
  if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
    grant.addResourceScope(indicator, scopes.join(' '));
  }
  return grant.save();
}

async function submit(provider, req, res, details, uid) {
  const form = new URLSearchParams(await readBody(req));
  const step = form.get('prompt');
  if (step !== details.prompt.name) {
    sendHtml(res, 400, errorPage(`Expected the ${details.prompt.name} step, got '${step}'`));
    return;
  }
  if (step === 'login') {
    const login = (form.get('login') ?? '').trim();
    const account = findAccountRecord(login);
    if (!account || !form.get('password')) {
      sendHtml(res, 401, loginPage(uid, 'Unknown account or empty password'));
      return;
    }
    await provider.interactionFinished(req, res, {
      login: { accountId: account.sub, amr: account.amr },
    }, { mergeWithLastSubmission: false });
    return;
  }
  const grantId = await grantConsent(provider, details);
  await provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
}

export async function handleInteraction(provider, req, res, uid) {
  let details;
  try {
    details = await provider.interactionDetails(req, res);
  } catch (error) {
    sendHtml(res, 400, errorPage(`No sign-in in progress: ${error.message}`));
    return;
  }
  if (details.uid !== uid) {
    sendHtml(res, 400, errorPage('The sign-in page does not belong to this session'));
    return;
  }
  if (req.method === 'POST') {
    await submit(provider, req, res, details, uid);
  } else if (details.prompt.name === 'login') {
    sendHtml(res, 200, loginPage(uid));
  } else {
    sendHtml(res, 200, consentPage(uid, details.params.client_id, String(details.params.scope).split(' ')));
  }
}
