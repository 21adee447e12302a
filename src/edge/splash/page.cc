// The splash page: one self-contained document, no scripts, cookies, forms
// or fetched resources, as the page's security policy enforces.
#include "edge/splash/splash.h"

namespace korvel::edge::splash {

// Gives the same bytes for every zone and path, as it takes no input. The markup has to stay
// within the policy set by SecurityHeaders: the inline style block works because of style-src
// 'unsafe-inline', while a script, an image file or a linked stylesheet would be blocked by
// default-src 'none', and a form could not be submitted under form-action 'none'. A font could
// come from a data: URL alone.
std::string_view Page() {
  // The html delimiter lets quotes and parentheses stand unescaped; the literal ends at the first
  // parenthesis followed by html and a quote, so that sequence can't appear in the page. The rings
  // turn about 280,150, the middle of the 560 by 300 view box, and their cx and cy must move
  // together with transform-origin. The dashes are 4+6=10 long and shift by 120, twelve whole
  // periods, so the loop doesn't jump. The node delays of 1.5s and 3s are thirds of the 4.5s
  // pulse.
  static constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Private Korvel network</title>
<style>
:root{--bg:#f5f4ef;--fg:#17202a;--muted:#5b6570;--panel:#ffffff;--line:#d9d6cc;--accent:#2f6f5e;--glow:#9fd3c2}
@media (prefers-color-scheme:dark){:root{--bg:#0e1417;--fg:#e7ece9;--muted:#9aa6a1;--panel:#151d21;--line:#26323a;--accent:#7cc7b0;--glow:#1f4d42}}
*{box-sizing:border-box}
html,body{margin:0;padding:0;background:var(--bg);color:var(--fg);font-family:ui-sans-serif,system-ui,-apple-system,"Segoe UI",sans-serif;line-height:1.5}
main{min-height:100vh;display:flex;flex-direction:column;align-items:center;justify-content:center;padding:3rem 1.25rem}
.art{width:min(560px,92vw);height:auto;display:block}
.art .ring{fill:none;stroke:var(--accent);stroke-width:1.5;opacity:.55;transform-origin:280px 150px;animation:spin 38s linear infinite}
.art .ring.r2{animation-duration:52s;animation-direction:reverse;opacity:.35}
.art .ring.r3{animation-duration:71s;opacity:.25}
.art .node{fill:var(--accent);animation:pulse 4.5s ease-in-out infinite}
.art .node.n2{animation-delay:1.5s}.art .node.n3{animation-delay:3s}
.art .link{stroke:var(--accent);stroke-width:1;opacity:.4;stroke-dasharray:4 6;animation:flow 9s linear infinite}
.art .halo{fill:var(--glow);opacity:.35}
@keyframes spin{to{transform:rotate(360deg)}}
@keyframes pulse{0%,100%{opacity:.35}50%{opacity:1}}
@keyframes flow{to{stroke-dashoffset:-120}}
@media (prefers-reduced-motion:reduce){.art *{animation:none!important}}
.wordmark{font-size:clamp(2.4rem,7vw,3.6rem);font-weight:700;letter-spacing:.04em;margin:.25rem 0 0}
.tagline{color:var(--muted);font-style:italic;margin:.1rem 0 2rem}
.panel{width:min(560px,92vw);background:var(--panel);border:1px solid var(--line);border-radius:14px;padding:1.75rem 1.75rem 1.5rem;box-shadow:0 10px 40px rgba(0,0,0,.06)}
.small{text-transform:uppercase;letter-spacing:.14em;font-size:.72rem;color:var(--accent);font-weight:700;margin:0 0 .4rem}
h1{font-size:1.45rem;margin:0 0 .5rem}
.lead{margin:0 0 1.25rem;color:var(--muted)}
ol{list-style:none;margin:0;padding:0;display:grid;gap:.9rem}
li{border-top:1px solid var(--line);padding-top:.9rem}
li strong{display:block;margin-bottom:.15rem}
footer{margin-top:2.25rem;font-size:.85rem;color:var(--muted)}
footer a{color:var(--accent);text-decoration:none;border-bottom:1px solid transparent}
footer a:hover{border-bottom-color:var(--accent)}
</style>
</head>
<body>
<main>
<svg class="art" viewBox="0 0 560 300" role="img" aria-label="">
<circle class="halo" cx="280" cy="150" r="62"/>
<circle class="ring" cx="280" cy="150" r="86"/>
<circle class="ring r2" cx="280" cy="150" r="118" stroke-dasharray="2 10"/>
<circle class="ring r3" cx="280" cy="150" r="140" stroke-dasharray="30 14"/>
<line class="link" x1="150" y1="90" x2="280" y2="150"/>
<line class="link" x1="410" y1="80" x2="280" y2="150"/>
<line class="link" x1="330" y1="260" x2="280" y2="150"/>
<line class="link" x1="150" y1="90" x2="410" y2="80"/>
<circle class="node" cx="150" cy="90" r="6"/>
<circle class="node n2" cx="410" cy="80" r="6"/>
<circle class="node n3" cx="330" cy="260" r="6"/>
<circle class="node" cx="280" cy="150" r="9"/>
</svg>
<p class="wordmark">Korvel</p>
<p class="tagline">Rido vozarez ida.</p>
<section class="panel">
<p class="small">Private name</p>
<h1>This is a private Korvel network.</h1>
<p class="lead">Join it to reach this name.</p>
<ol>
<li><strong>Already a member?</strong>Open Korvel on this device, connect to the network, then reload this page.</li>
<li><strong>Not yet?</strong>Ask the people who run this network for an invitation.</li>
</ol>
</section>
<footer><a href="https://korvel.example/">korvel.example</a></footer>
</main>
</body>
</html>
)html";
  // The view points to static storage, so it stays valid for the whole run and nothing is
  // allocated here. Handle makes its own copy for a GET body.
  return kPage;
}

}  // namespace korvel::edge::splash
