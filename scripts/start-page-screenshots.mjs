// Takes the start page's pictures for the README: a chat of a few lines,
// written through the start page itself (handles and colours) and by the
// operator, seen on a phone, on a desktop, and on a phone in dark mode.
// Run by scripts/start-page-screenshots.sh: KORIMO_BIN is the server, the
// arguments the three files.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startKorimo, chromiumOptions } from '../tests/browser/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(path.join(here, '..', 'tests', 'browser', 'package.json'))('playwright-core');
const STEP_MS = 20000;
const [phoneOut, desktopOut, darkOut] = process.argv.slice(2);

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const DESKTOP = { viewport: { width: 1100, height: 640 } };

const server = await startKorimo(process.env.KORIMO_BIN, STEP_MS);
const browser = await chromium.launch(chromiumOptions(STEP_MS));
try {
  await server.operator('/refresh 1', '/update', 'ようこそ。質問や感想はここに書いてください。');

  // Each writer in a browser of their own, with the handle and colour kept
  // from an earlier visit.
  const open = async (options, handle, colour) => {
    const context = await browser.newContext(options);
    context.setDefaultTimeout(STEP_MS);
    await context.addInitScript(([h, c]) => {
      localStorage.setItem('korimo.handle', h);
      localStorage.setItem('korimo.color', c);
    }, [handle, colour]);
    const page = await context.newPage();
    await page.goto(`${server.base}/`);
    await page.locator('html[data-interval]').waitFor({ state: 'attached' });
    return page;
  };
  // Sends text and waits for its line (which shows `seen`).
  const say = async (page, text, seen = text) => {
    await page.locator('#msg').fill(text);
    await page.locator('#msg').press('Enter');
    await page.locator('#log li:not(.pending)', { hasText: seen }).first().waitFor();
  };

  const hanako = await open(DESKTOP, '花子', 'Red');
  await say(hanako, 'おはようございます！ 今日の資料はどこにありますか？');
  await server.operator('資料は <b>共有フォルダ</b> にも置きました。');
  const kenta = await open(DESKTOP, '健太', 'Blue');
  await say(kenta, '3 ページ目の図がよく分かりました');
  const misaki = await open(PHONE, '美咲', 'Green');
  await say(misaki, '後ろの席からもスマホで読めます');
  await say(hanako, 'ありがとうございます');

  const picture = async (page, file) => {
    await page.locator('#log li:not(.pending)', { hasText: 'ありがとうございます' }).first().waitFor();
    await page.screenshot({ path: file });
  };
  const taro = await open(PHONE, '太郎', 'Purple');
  await taro.locator('#msg').fill('質問です。');
  await picture(taro, phoneOut);
  const desk = await open(DESKTOP, '健太', 'Blue');
  await desk.locator('#me summary').click();
  await picture(desk, desktopOut);
  const dark = await open({ ...PHONE, colorScheme: 'dark' }, '美咲', 'Green');
  await picture(dark, darkOut);
} finally {
  await browser.close();
  await server.stop();
}
