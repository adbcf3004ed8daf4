// Screenshots of the page in each theme with Advanced Mode off and on, for a person to look
// at: node tests/e2e/browser/lib/shots.mjs [outdir]   (default /tmp/ui-shots)
import { mkdir } from 'node:fs/promises';
import { launchChromium, openWithStorage, startDouble } from './harness.mjs';

const outDir = process.argv[2] || '/tmp/ui-shots';
await mkdir(outDir, { recursive: true });
const double = await startDouble();
const browser = await launchChromium();
try {
  const page = await browser.newPage();
  for (const theme of ['burgundy', 'light', 'dark']) {
    for (const advanced of [false, true]) {
      await openWithStorage(page, `${double.base}/app/`, { qv_theme: JSON.stringify(theme), qv_advanced: JSON.stringify(advanced) });
      await page.waitForTimeout(400);
      const tag = `${theme}-${advanced ? 'adv' : 'off'}`;
      await page.screenshot({ path: `${outDir}/${tag}-wallet.png` });
      await page.evaluate(() => switchTab('profile'));
      await page.waitForTimeout(400);
      await page.screenshot({ path: `${outDir}/${tag}-profile.png` });
      if (advanced) {
        await page.evaluate(() => { switchTab('ai'); toast('Saved', 'Everything is in place', 'success'); toast('Advanced Mode is off', 'Open Profile and toggle Advanced Mode', 'info'); });
        await page.waitForTimeout(500);
        await page.screenshot({ path: `${outDir}/${tag}-ai-toasts.png` });
      }
    }
    await page.evaluate(() => { openQvWallet(); });
    await page.waitForTimeout(400);
    await page.screenshot({ path: `${outDir}/${theme}-qvwallet.png` });
    await page.evaluate(() => { closeQvWallet(); toggleSidebar(); openSheet('receive-sheet-overlay'); });
    await page.waitForTimeout(500);
    await page.screenshot({ path: `${outDir}/${theme}-collapsed-sheet.png` });
    await page.evaluate(() => { closeSheet('receive-sheet-overlay'); toggleSidebar(); });
  }
  console.log(`screenshots in ${outDir}`);
} finally {
  await browser.close();
  await double.stop();
}
