@echo off
rem Nimbrel update hand-over: waits for the old app, runs the installer, starts the new version.
set "LOG=%NIMBREL_UPDATE_LOG%"
>>"%LOG%" echo %date% %time% update to 0.3.4: waiting for pid 4242
:wait
tasklist /FI "PID eq 4242" 2>NUL | find "4242" >NUL
if not errorlevel 1 (timeout /t 1 /nobreak >NUL & goto wait)
>>"%LOG%" echo running installer
"%NIMBREL_UPDATE_RUNNER%" update-run "%NIMBREL_INSTALLER%" 1234567 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 2>>"%LOG%"
set "CODE=%errorlevel%"
>>"%LOG%" echo installer exit code %CODE%
>"%NIMBREL_UPDATE_RESULT%" echo %CODE%
if "%CODE%"=="0" del /f /q "%NIMBREL_INSTALLER%" >NUL 2>&1
del /f /q "%NIMBREL_UPDATE_RUNNER%" >NUL 2>&1
start "" "%NIMBREL_APP%"
>>"%LOG%" echo started
