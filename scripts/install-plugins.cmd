@echo off
rem Installs the ZOLV Lowpass plug-ins of this folder where Windows hosts
rem look for them:
rem
rem   CLAP   %COMMONPROGRAMFILES%\CLAP\zolv-lowpass\   (the module and the
rem          effect DLL it loads from its own folder)
rem   VST3   %COMMONPROGRAMFILES%\VST3\zolv-lowpass.vst3 and
rem          zolv-lowpass-mono.vst3   (bundles: Contents\x86_64-win\)
rem   LV2    %APPDATA%\LV2\zolv-lowpass.lv2
rem
rem The first two are the system's folders: run this from an administrator's
rem command prompt. Other folders can be named instead, in that order:
rem
rem   install-plugins.cmd [CLAP-FOLDER VST3-FOLDER LV2-FOLDER]
rem
rem Each plug-in's folder is replaced whole, so nothing of an earlier
rem install stays beside the new files.
setlocal
set "here=%~dp0"
set "clap=%COMMONPROGRAMFILES%\CLAP"
set "vst3=%COMMONPROGRAMFILES%\VST3"
set "lv2=%APPDATA%\LV2"
if not "%~1"=="" set "clap=%~1"
if not "%~2"=="" set "vst3=%~2"
if not "%~3"=="" set "lv2=%~3"

call :replace "%here%CLAP\zolv-lowpass" "%clap%\zolv-lowpass"
if errorlevel 1 exit /b 1
call :replace "%here%VST3\zolv-lowpass.vst3" "%vst3%\zolv-lowpass.vst3"
if errorlevel 1 exit /b 1
call :replace "%here%VST3\zolv-lowpass-mono.vst3" "%vst3%\zolv-lowpass-mono.vst3"
if errorlevel 1 exit /b 1
call :replace "%here%LV2\zolv-lowpass.lv2" "%lv2%\zolv-lowpass.lv2"
if errorlevel 1 exit /b 1
exit /b 0

:replace
if not exist "%~1\" (
  echo install-plugins: %~1 is missing: run this from the unpacked ZOLV Lowpass folder 1>&2
  exit /b 1
)
if exist "%~2\" rmdir /s /q "%~2"
xcopy /e /i /q /y "%~1" "%~2" > nul
if errorlevel 1 (
  echo install-plugins: cannot copy into %~2 1>&2
  exit /b 1
)
echo install-plugins: installed %~2
exit /b 0
